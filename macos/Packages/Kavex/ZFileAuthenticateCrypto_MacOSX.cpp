// POSIX body of the weak signature check: only POSIX code lives here.
//
// The weak signature is verified by the Windows CryptoAPI, which this
// platform does not have: the check gives no verdict, and the opener goes on
// to the strong check.
#include "ZFileAuthenticateCrypto.h"

#include "Tessaril/Kavex/ZFileAuthenticate.h"

int ZFileVerifyWeakSignature(const ZFileWeakSignatureRequest&) { return ZFILE_AUTH_NO_VERDICT; }
