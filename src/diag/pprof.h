// A writer of the pprof profile format (profile.proto): samples with values
// and labels over deduplicated locations, functions and strings, encoded as
// protocol buffers and, for the wire, gzip-compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veilgate::diag {

class ProfileBuilder {
 public:
  ProfileBuilder();

  // Index of text in the string table (0 is the empty string).
  int64_t String(std::string_view text);

  void AddSampleType(std::string_view type, std::string_view unit);
  void SetPeriod(std::string_view type, std::string_view unit, int64_t period);
  void SetTime(int64_t unixNanos, int64_t durationNanos);
  void AddComment(std::string_view text);

  // Ids are 1-based and stable; equal arguments give the same id.
  uint64_t Mapping(uint64_t start, uint64_t limit, uint64_t offset, std::string_view file);
  uint64_t Function(std::string_view name, std::string_view file, int64_t startLine = 0);
  // A location by program address (mappingId 0 when unknown) with at most one
  // line of symbol information (functionId 0 for none).
  uint64_t AddressLocation(uint64_t address, uint64_t mappingId, uint64_t functionId, int64_t line);
  // A location with no address: a source position only.
  uint64_t SourceLocation(uint64_t functionId, int64_t line);

  struct Label {
    std::string_view key;
    std::string_view text;
  };
  // locations innermost first, one value per sample type.
  void AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                 std::span<const Label> labels = {});

  size_t SampleCount() const { return samples_.size(); }

  // The profile as protocol-buffer bytes.
  std::string Encode() const;

 private:
  struct LocationRec {
    uint64_t address, mappingId, functionId;
    int64_t line;
  };
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> stringIndex_;
  std::vector<std::pair<int64_t, int64_t>> sampleTypes_;
  std::pair<int64_t, int64_t> periodType_{0, 0};
  int64_t period_ = 0, timeNanos_ = 0, durationNanos_ = 0;
  std::vector<int64_t> comments_;
  std::string mappings_, functions_, samples_;  // encoded messages, field tag included
  std::unordered_map<std::string, uint64_t> functionIds_, mappingIds_, locationIds_;
  std::vector<LocationRec> locations_;
};

// gzip (RFC 1952) of data, as profiles travel.
Result<std::string> Gzip(std::string_view data);

// Symbol name of a program address ("" when unknown), demangled.
std::string SymbolName(uintptr_t address);

// The executable mappings of this process, from /proc/self/maps.
struct MappingInfo {
  uint64_t start, limit, offset;
  std::string file;
};
std::vector<MappingInfo> ExecutableMappings();

// Adds one address location per pc with its mapping and symbol, and returns
// the location ids in the same order.
std::vector<uint64_t> AddressLocations(ProfileBuilder& b, std::span<const uintptr_t> pcs,
                                       const std::vector<MappingInfo>& maps);

}  // namespace veilgate::diag
