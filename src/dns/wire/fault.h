// Why a piece of wire was refused, as a small code the inner loops return
// cheaply; the reader turns the first one into an Error with its location.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace veilgate::dns::wire::detail {

enum class Fault : uint8_t {
  None,
  // The message ended before the structure did.
  NameTruncated,
  QuestionTruncated,
  RecordTruncated,
  RdataTruncated,
  // The bytes can never form a valid message.
  LabelType,
  PointerIntoHeader,
  PointerPastEnd,
  PointerNotBackwards,
  TooManyPointers,
  NameTooLong,
  NameOverrunsRdata,
  RdataTooShort,
  RdataTrailing,
  OptOutsideAdditional,
  OptNotRoot,
  OptTwice,
  OptOptionTruncated,
};

// Compression pointers followed for one name at most. Every pointer must go
// strictly below the previous one, so loops are impossible anyway; the cap
// bounds the work an adversarial message can ask for per name.
inline constexpr int kMaxPointers = 64;

const char* FaultText(Fault f);
ErrorKind FaultKind(Fault f);

}  // namespace veilgate::dns::wire::detail
