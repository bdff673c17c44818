/*
 * Keeps the two version limits in file-local integers, so the accessors are the one way to reach
 * them, and turns the lower limit into an Error that a reader can return.
 */
#include "shared_core/system/encryption/EncryptionConfiguration.hpp"

#include <boost/system/error_code.hpp>
#include <string>

#include "core/SafeConvert.hpp"

namespace brenlo::core::system::crypto {

namespace {

int s_maximumEncryptionVersion = 0;
int s_minimumEncryptionVersion = 0;

}  // namespace

int getMaximumEncryptionVersion() { return s_maximumEncryptionVersion; }

void setMaximumEncryptionVersion(int version) { s_maximumEncryptionVersion = version; }

int getMinimumEncryptionVersion() { return s_minimumEncryptionVersion; }

void setMinimumEncryptionVersion(int version) { s_minimumEncryptionVersion = version; }

Error isDecryptionVersionAllowed(int version) {
  // Compares with the lower limit alone: at minimum 1, version 0 is refused while 1 and 2 pass,
  // and the maximum plays no part.
  if (version < s_minimumEncryptionVersion) {
    return Error(
        brenlo_boost::system::error_condition(22, brenlo_boost::system::generic_category()),
        "Encryption version error: Attempted v" + safe_convert::numberToString(version, true) +
            " decryption when minimum encryption version is: v" +
            safe_convert::numberToString(s_minimumEncryptionVersion, true),
        ERROR_LOCATION);
  }
  return Success();
}

}  // namespace brenlo::core::system::crypto
