// The identifiers of the install dialogs' resources and controls, shared by
// InstallDialogs.rc and the dialog procedures.
#pragma once

#define IDD_DIRECTX 102
#define IDD_INSERT_DISC 104
#define IDD_INSTALL_FOLDER 103
#define IDD_PROGRESS 105
#define IDD_ERROR 106
#define IDD_ERROR_SKINNED 108

// The error dialog's severity pictures.
#define IDB_SEVERITY_INFORMATION 120
#define IDB_SEVERITY_WARNING 121
#define IDB_SEVERITY_ERROR 122

#define IDC_DIALOG_OK 1004
#define IDC_DIALOG_CANCEL 1005

// The install-folder dialog.
#define IDC_FOLDER_SPACE_AVAILABLE 1017
#define IDC_FOLDER_SPACE_REQUIRED 1018
#define IDC_FOLDER_SPACE_AVAILABLE_LABEL 1019
#define IDC_FOLDER_SPACE_REQUIRED_LABEL 1020
#define IDC_FOLDER_TREE 1021
#define IDC_FOLDER_PATH 1028
#define IDC_FOLDER_PROMPT 1029
#define IDC_FOLDER_SHORTCUT 1042
#define IDC_FOLDER_RESTORE_DEFAULT 1045

// The progress dialog.
#define IDC_PROGRESS_BAR 1022
#define IDC_PROGRESS_STATUS 1024
#define IDC_PROGRESS_HTML 1067

// The error dialog.
#define IDC_ERROR_TITLE 1026
#define IDC_ERROR_MESSAGES 1032
#define IDC_ERROR_SCROLLBAR 1100

// The insert-disc dialog.
#define IDC_DISC_PROMPT 1016
#define IDC_DISC_ICON 1048

// The DirectX dialog.
#define IDC_DIRECTX_CANCEL 1011
#define IDC_DIRECTX_MESSAGE 1025
