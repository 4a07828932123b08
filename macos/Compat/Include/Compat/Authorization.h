// Authorization Services for the macOS layer's privileged launch.
//
// On Darwin this is the system's <Security/Authorization.h> with
// AuthorizationExecuteWithPrivileges. Elsewhere Authorization_Linux.cpp
// stands in: no dialog and no rights; the answer to AuthorizationCopyRights
// comes from the environment variable TESSARIL_AUTHORIZATION ("allow", the
// default; "cancel": the user pressed Cancel; "deny": the password was
// refused), and AuthorizationExecuteWithPrivileges runs the tool as the
// current user with its standard output on the communication pipe. The
// tool is started through an intermediate child, so that no zombie stays
// behind for a caller that, as the real call allows, never learns its id.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <Security/Authorization.h>
#else
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "Compat/CoreServices.h"

typedef const struct AuthorizationOpaqueRef* AuthorizationRef;
typedef UInt32 AuthorizationFlags;

enum : AuthorizationFlags {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1 << 0,
  kAuthorizationFlagExtendRights = 1 << 1,
  kAuthorizationFlagPartialRights = 1 << 2,
  kAuthorizationFlagDestroyRights = 1 << 3,
  kAuthorizationFlagPreAuthorize = 1 << 4,
};

enum : OSStatus {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInternal = -60008,
  errAuthorizationToolExecuteFailure = -60031,
};

#define kAuthorizationRightExecute "system.privilege.admin"

struct AuthorizationItem {
  const char* name;    // the right's name
  size_t valueLength;  // bytes at value
  void* value;         // may be null
  UInt32 flags;        // 0
};

struct AuthorizationItemSet {
  UInt32 count;               // entries at items
  AuthorizationItem* items;   // the rights
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

extern "C" {
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
/// The stand-in's answer (see above); authorizedRights, when given, is set to null.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);
/// Runs the tool with the null-terminated arguments; *communicationsPipe
/// (when asked for) reads its standard output and ends when the tool ends.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);
}
#endif
