/* A replacement installer for the window test, built as a real Windows
 * program (so that its version resource is read as Windows reads it):
 *
 *   ReplacementStub.exe ARGUMENTS...   writes its command line into the
 *       file that TESSARIL_REPLACEMENT_RECORD names
 *   ReplacementStub.exe --protect PATH...   gives each path an access list
 *       that lets only the system and administrators write (everyone reads)
 */
#include <windows.h>
#include <aclapi.h>
#include <stdio.h>
#include <string.h>

static int Protect(int count, char** paths) {
  SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY}, world = {SECURITY_WORLD_SID_AUTHORITY};
  PSID system = NULL, admins = NULL, everyone = NULL;
  EXPLICIT_ACCESSA access[3];
  PACL acl = NULL;
  int i, failed = 0;
  AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins);
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  ZeroMemory(access, sizeof access);
  for (i = 0; i < 3; ++i) {
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = NO_INHERITANCE;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  }
  access[0].grfAccessPermissions = GENERIC_ALL;
  access[0].Trustee.ptstrName = (LPSTR)system;
  access[1].grfAccessPermissions = GENERIC_ALL;
  access[1].Trustee.ptstrName = (LPSTR)admins;
  access[2].grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
  access[2].Trustee.ptstrName = (LPSTR)everyone;
  if (SetEntriesInAclA(3, access, NULL, &acl) != ERROR_SUCCESS) return 1;
  for (i = 0; i < count; ++i)
    if (SetNamedSecurityInfoA(paths[i], SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL, acl,
                              NULL) != ERROR_SUCCESS)
      failed = 1;
  LocalFree(acl);
  return failed;
}

int main(int argc, char** argv) {
  char record[MAX_PATH];
  DWORD length;
  HANDLE file;
  const char* line;
  DWORD written = 0;
  if (argc > 1 && strcmp(argv[1], "--protect") == 0) return Protect(argc - 2, argv + 2);
  length = GetEnvironmentVariableA("TESSARIL_REPLACEMENT_RECORD", record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  file = CreateFileA(record, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 3;
  line = GetCommandLineA();
  WriteFile(file, line, (DWORD)strlen(line), &written, NULL);
  CloseHandle(file);
  return 0;
}
