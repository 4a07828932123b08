// The identifiers of the licence dialog's resource and controls, shared by
// LicenceDialog.rc and the dialog procedure.
#pragma once

#define IDD_LICENCE 101

#define IDC_LICENCE_AGREE 1004
#define IDC_LICENCE_DISAGREE 1005
#define IDC_LICENCE_HINT 1046
#define IDC_LICENCE_BROWSER 1067
#define IDC_LICENCE_BUTTONS 1070
