// The return values of the PKCS#11 standard (2.40 and 3.0): name and
// description, for the texts of failed card calls.
#pragma once

#include <span>

#include <p11-kit/pkcs11.h>

namespace qdx::trust::smart_card {

struct ReturnValue {
  CK_RV value;
  const char* name;
  const char* description;
};

// The whole list, by value.
std::span<const ReturnValue> pkcs11_return_values();

// A value outside the list (a vendor's own, a later version's) is
// described as CKR_GENERAL_ERROR.
const char* return_value_description(CK_RV rv);

}  // namespace qdx::trust::smart_card
