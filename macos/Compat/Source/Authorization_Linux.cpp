// Linux stand-in for the Authorization Services subset of the macOS layer:
// answers as told by TESSARIL_AUTHORIZATION and runs the tool as the
// current user (see Compat/Authorization.h).
#include "Compat/Authorization.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct AuthorizationOpaqueRef {
  int unused;  // the stand-in holds no rights
};

extern "C" {

OSStatus AuthorizationCreate(const AuthorizationRights*, const AuthorizationEnvironment*, AuthorizationFlags,
                             AuthorizationRef* authorization) {
  if (!authorization) return errAuthorizationInternal;
  *authorization = new AuthorizationOpaqueRef{0};
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  if (!authorization) return errAuthorizationInvalidRef;
  delete authorization;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights*,
                                 const AuthorizationEnvironment*, AuthorizationFlags,
                                 AuthorizationRights** authorizedRights) {
  if (authorizedRights) *authorizedRights = nullptr;
  if (!authorization) return errAuthorizationInvalidRef;
  const char* answer = getenv("TESSARIL_AUTHORIZATION");
  if (answer && strcmp(answer, "cancel") == 0) return errAuthorizationCanceled;
  if (answer && strcmp(answer, "deny") == 0) return errAuthorizationDenied;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            FILE** communicationsPipe) {
  if (!authorization || !pathToTool) return errAuthorizationInvalidRef;
  if (access(pathToTool, X_OK) != 0) return errAuthorizationToolExecuteFailure;
  // argv: the tool, then the caller's arguments; made before fork, as the
  // child may only call async-signal-safe functions.
  size_t count = 0;
  while (arguments && arguments[count]) ++count;
  char** argv = new char*[count + 2];
  argv[0] = const_cast<char*>(pathToTool);
  for (size_t i = 0; i < count; ++i) argv[i + 1] = arguments[i];
  argv[count + 1] = nullptr;

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    delete[] argv;
    return errAuthorizationInternal;
  }
  const pid_t middle = fork();
  if (middle == 0) {
    // The intermediate child starts the tool and ends at once: the tool is
    // then adopted (and reaped) by the system.
    if (fork() == 0) {
      dup2(output[1], STDOUT_FILENO);
      execv(pathToTool, argv);
      _exit(127);
    }
    _exit(0);
  }
  delete[] argv;
  close(output[1]);
  if (middle < 0) {
    close(output[0]);
    return errAuthorizationInternal;
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!communicationsPipe) {
    close(output[0]);
    return errAuthorizationSuccess;
  }
  *communicationsPipe = fdopen(output[0], "r");
  if (!*communicationsPipe) {
    close(output[0]);
    return errAuthorizationInternal;
  }
  return errAuthorizationSuccess;
}

}  // extern "C"
