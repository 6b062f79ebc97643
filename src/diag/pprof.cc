/*
 * Builds pprof profiles by writing protocol-buffer bytes directly, and gathers the process data
 * that goes into them. Callers add samples whose location ids come from the builder, and Encode
 * joins everything into one message that Gzip can compress. Strings, mappings, functions and
 * locations are stored once and referred to by number. Mappings, functions and samples are encoded
 * as they are added, while strings and locations wait for Encode. AddressLocations turns raw
 * program addresses into location ids through the mapping list and symbol lookup.
 */
#include "diag/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace veilgate::diag {
namespace {

// ---- protocol-buffer primitives ----------------------------------------------

void putVarint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. A negative number cast to uint64_t takes ten bytes.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putTag(std::string& out, uint32_t field, uint32_t wireType) {
  // The low three bits hold the wire type: field 4 with type 2 gives 0x22.
  putVarint(out, (uint64_t{field} << 3) | wireType);
}

// Zero values are left out, as proto3 does.
void putInt(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  putTag(out, field, 0);
  putVarint(out, v);
}

// Unlike putInt, an empty value is still written. The string table depends on this, since dropping
// the empty entry 0 would shift each later index.
void putBytes(std::string& out, uint32_t field, std::string_view bytes) {
  putTag(out, field, 2);
  putVarint(out, bytes.size());
  out.append(bytes);
}

template <class T>
void putPacked(std::string& out, uint32_t field, std::span<const T> values) {
  if (values.empty()) return;
  std::string packed;
  // Zeros inside the list are kept, because a sample's values are matched to sample types by
  // position.
  for (T v : values) putVarint(packed, static_cast<uint64_t>(v));
  putBytes(out, field, packed);
}

std::string valueType(int64_t type, int64_t unit) {
  std::string m;
  putInt(m, 1, type);
  putInt(m, 2, unit);
  return m;
}

}  // namespace

// Claims index 0 for the empty string, as the format requires. A string field that putInt omits as
// zero therefore reads back as empty.
ProfileBuilder::ProfileBuilder() { String(""); }

int64_t ProfileBuilder::String(std::string_view text) {
  // The size is taken before the insertion, so a new string's index is its position in strings_. A
  // known text keeps its old index and adds nothing.
  auto [it, added] = stringIndex_.try_emplace(std::string(text), static_cast<int64_t>(strings_.size()));
  if (added) strings_.emplace_back(text);
  return it->second;
}

void ProfileBuilder::AddSampleType(std::string_view type, std::string_view unit) {
  sampleTypes_.emplace_back(String(type), String(unit));
}

void ProfileBuilder::SetPeriod(std::string_view type, std::string_view unit, int64_t period) {
  periodType_ = {String(type), String(unit)};
  period_ = period;
}

void ProfileBuilder::SetTime(int64_t unixNanos, int64_t durationNanos) {
  timeNanos_ = unixNanos;
  durationNanos_ = durationNanos;
}

void ProfileBuilder::AddComment(std::string_view text) { comments_.push_back(String(text)); }

uint64_t ProfileBuilder::Mapping(uint64_t start, uint64_t limit, uint64_t offset, std::string_view file) {
  std::string key = fmt::format("{:x}/{:x}/{:x}/{}", start, limit, offset, file);
  // Numbering starts at 1 because 0 means no mapping. The id is the map's size before the
  // insertion plus one.
  auto [it, added] = mappingIds_.try_emplace(key, mappingIds_.size() + 1);
  // The message was already appended on the first call; writing it again would put a duplicate id
  // in the profile.
  if (!added) return it->second;
  std::string m;
  putInt(m, 1, it->second);
  putInt(m, 2, start);
  putInt(m, 3, limit);
  putInt(m, 4, offset);
  putInt(m, 5, String(file));
  putInt(m, 7, 1);  // has_functions: locations carry names where the symbol table has them
  putBytes(mappings_, 3, m);
  return it->second;
}

uint64_t ProfileBuilder::Function(std::string_view name, std::string_view file, int64_t startLine) {
  // The start line is part of the key, so two functions with the same name and file but different
  // start lines get separate ids.
  std::string key = fmt::format("{}\n{}\n{}", name, file, startLine);
  auto [it, added] = functionIds_.try_emplace(key, functionIds_.size() + 1);
  if (!added) return it->second;
  std::string m;
  putInt(m, 1, it->second);
  putInt(m, 2, String(name));
  // Field 3 is the system name; it repeats field 2 because callers pass a single name.
  putInt(m, 3, String(name));
  putInt(m, 4, String(file));
  putInt(m, 5, startLine);
  putBytes(functions_, 5, m);
  return it->second;
}

uint64_t ProfileBuilder::AddressLocation(uint64_t address, uint64_t mappingId, uint64_t functionId,
                                         int64_t line) {
  std::string key = fmt::format("{:x}/{}/{}/{}", address, mappingId, functionId, line);
  // The id is the record's position plus one. Encode recomputes ids from positions, so locations_
  // must not be reordered or have entries removed.
  auto [it, added] = locationIds_.try_emplace(key, locations_.size() + 1);
  if (added) locations_.push_back(LocationRec{address, mappingId, functionId, line});
  return it->second;
}

uint64_t ProfileBuilder::SourceLocation(uint64_t functionId, int64_t line) {
  // Address 0 and mapping 0 are both omitted from the encoded location, leaving just the function
  // and line.
  return AddressLocation(0, 0, functionId, line);
}

// Samples are not merged: two calls with the same stack give two entries. Location ids must come
// from this builder, and nothing here checks them.
void ProfileBuilder::AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                               std::span<const Label> labels) {
  std::string m;
  putPacked(m, 1, locations);
  putPacked(m, 2, values);
  for (const Label& label : labels) {
    std::string l;
    // Labels store string-table indexes, so the views passed in need not outlive the call.
    putInt(l, 1, String(label.key));
    putInt(l, 2, String(label.text));
    putBytes(m, 3, l);
  }
  putBytes(samples_, 2, m);
}

std::string ProfileBuilder::Encode() const {
  std::string out;
  for (auto [type, unit] : sampleTypes_) putBytes(out, 1, valueType(type, unit));
  // These buffers already hold their field tags, so they can be appended as they are.
  // Protocol-buffer readers accept top-level fields in this mixed order.
  out += samples_;
  out += mappings_;
  for (size_t i = 0; i < locations_.size(); ++i) {
    const LocationRec& r = locations_[i];
    std::string m;
    putInt(m, 1, i + 1);
    putInt(m, 2, r.mappingId);
    putInt(m, 3, r.address);
    // Without a function no line message is written, so the location is left with its address and
    // mapping.
    if (r.functionId != 0) {
      std::string line;
      putInt(line, 1, r.functionId);
      putInt(line, 2, static_cast<uint64_t>(r.line));
      putBytes(m, 4, line);
    }
    putBytes(out, 4, m);
  }
  out += functions_;
  // Strings go out in index order because a reader numbers them by arrival. Encode adds no strings
  // itself, so the table is already complete here.
  for (const std::string& s : strings_) putBytes(out, 6, s);
  putInt(out, 9, static_cast<uint64_t>(timeNanos_));
  putInt(out, 10, static_cast<uint64_t>(durationNanos_));
  // Index 0 means the period type was never set, or was set to an empty name; the field is then
  // left out.
  if (periodType_.first != 0) putBytes(out, 11, valueType(periodType_.first, periodType_.second));
  putInt(out, 12, static_cast<uint64_t>(period_));
  putPacked(out, 13, std::span<const int64_t>(comments_));
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: cannot start the compressor");
  // deflateBound gives the largest possible output for this stream's settings, gzip wrapper
  // included, so one deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib's input pointer is not const by default, but deflate does not modify the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  // Runs before the result is checked so that the compressor's memory is released on failure too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression did not finish");
  out.resize(written);
  return out;
}

std::string SymbolName(uintptr_t address) {
  Dl_info info{};
  // dladdr returns 0 when no loaded object contains the address, and leaves the symbol name null
  // when the object has no matching symbol.
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Names that are not mangled C++, such as main, fail to demangle and are returned as they are.
  // The demangled buffer comes from malloc, hence the free below, which accepts null.
  std::string name = (status == 0 && demangled) ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// If the maps file cannot be opened the list is empty, and AddressLocations then gives each
// location mapping 0.
std::vector<MappingInfo> ExecutableMappings() {
  std::vector<MappingInfo> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-limit perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    // Reads the rest of the line so that a path with spaces stays whole. Anonymous mappings have
    // no path and get an empty file name.
    std::getline(in >> std::ws, path);
    // In "r-xp" the third character marks execute permission; mappings without it are skipped.
    if (perms.size() < 3 || perms[2] != 'x') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    // The numbers are hexadecimal without a prefix: a range of "1000-3000" gives start 4096 and
    // limit 12288.
    out.push_back(MappingInfo{std::strtoull(range.substr(0, dash).c_str(), nullptr, 16),
                              std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16),
                              std::strtoull(offset.c_str(), nullptr, 16), path});
  }
  return out;
}

std::vector<uint64_t> AddressLocations(ProfileBuilder& b, std::span<const uintptr_t> pcs,
                                       const std::vector<MappingInfo>& maps) {
  std::vector<uint64_t> ids;
  ids.reserve(pcs.size());
  for (uintptr_t pc : pcs) {
    uint64_t mappingId = 0;
    for (const MappingInfo& m : maps) {
      // The limit is exclusive, so an address equal to it belongs to the next mapping, if one
      // starts there. Mappings enter the profile when an address first falls in them.
      if (pc >= m.start && pc < m.limit) {
        mappingId = b.Mapping(m.start, m.limit, m.offset, m.file);
        break;
      }
    }
    std::string name = SymbolName(pc);
    // An unnamed address keeps function 0, so it is still recorded by address.
    uint64_t functionId = name.empty() ? 0 : b.Function(name, "");
    // Repeated addresses produce repeated ids, which keeps the result the same length as pcs and a
    // recursive stack intact.
    ids.push_back(b.AddressLocation(pc, mappingId, functionId, 0));
  }
  return ids;
}

}  // namespace veilgate::diag
