// The process-wide limits of the encryption formats: the version that new buffers are written
// in (maximum) and the oldest version that is still read (minimum). Both start at 0, so a
// process writes unversioned buffers and reads every version until a program changes them.
//
// The values are plain integers without a lock: a program sets them during start-up, before
// other threads encrypt or decrypt.
#pragma once

#include "shared_core/Error.hpp"

namespace brenlo::core::system::crypto {

// The version that aesEncrypt writes.
int getMaximumEncryptionVersion();

// Stores the value unchecked; a value outside 0 to 2 makes every aesEncrypt fail.
void setMaximumEncryptionVersion(int version);

// The oldest version that aesDecrypt accepts.
int getMinimumEncryptionVersion();

// Stores the value unchecked.
void setMinimumEncryptionVersion(int version);

// Success when `version` is not below the minimum; otherwise an invalid-argument error (generic
// category, 22) naming both versions.
Error isDecryptionVersionAllowed(int version);

}  // namespace brenlo::core::system::crypto
