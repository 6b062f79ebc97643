#include "diag/pprof.h"

#include <gtest/gtest.h>

#include <array>

#include "proto_reader.h"

namespace veilgate::diag {
namespace {

using testing::decodeProfile;
using testing::readMessage;
using testing::readPacked;

uint64_t varintField(const std::string& message, uint32_t number) {
  auto fields = readMessage(message);
  if (!fields) return 0;
  for (const auto& f : *fields)
    if (f.number == number) return f.varint;
  return 0;
}

TEST(Pprof, EncodesSamplesOverSharedLocationsAndStrings) {
  ProfileBuilder b;
  b.AddSampleType("tasks", "count");
  b.SetPeriod("tasks", "count", 1);
  uint64_t fn = b.Function("acceptLoop", "src/x.cc", 10);
  EXPECT_EQ(b.Function("acceptLoop", "src/x.cc", 10), fn);
  uint64_t loc = b.SourceLocation(fn, 12);
  EXPECT_EQ(b.SourceLocation(fn, 12), loc);
  std::array<int64_t, 1> three{3};
  ProfileBuilder::Label label{"task", "pprof server"};
  b.AddSample(std::span(&loc, 1), three, std::span(&label, 1));
  b.AddSample(std::span(&loc, 1), three);

  auto gz = Gzip(b.Encode());
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);

  auto p = decodeProfile(*gz);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->strings.empty());
  EXPECT_EQ(p->strings[0], "");
  auto str = [&](uint64_t i) { return i < p->strings.size() ? p->strings[i] : "<bad index>"; };

  auto types = p->Messages(1);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(str(varintField(types[0], 1)), "tasks");
  EXPECT_EQ(str(varintField(types[0], 2)), "count");

  auto samples = p->Messages(2);
  ASSERT_EQ(samples.size(), 2u);
  auto fields = *readMessage(samples[0]);
  EXPECT_EQ(readPacked(fields[0].bytes), std::vector<uint64_t>{loc});
  EXPECT_EQ(readPacked(fields[1].bytes), std::vector<uint64_t>{3});
  ASSERT_EQ(fields.size(), 3u);  // locations, values, one label
  EXPECT_EQ(str(varintField(fields[2].bytes, 1)), "task");
  EXPECT_EQ(str(varintField(fields[2].bytes, 2)), "pprof server");

  auto locations = p->Messages(4);
  ASSERT_EQ(locations.size(), 1u);
  auto line = *readMessage(locations[0]);
  ASSERT_EQ(line.size(), 2u);  // id, line (no address)
  EXPECT_EQ(varintField(line[1].bytes, 1), fn);
  EXPECT_EQ(varintField(line[1].bytes, 2), 12u);

  auto functions = p->Messages(5);
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(str(varintField(functions[0], 2)), "acceptLoop");
  EXPECT_EQ(str(varintField(functions[0], 4)), "src/x.cc");
  EXPECT_EQ(varintField(functions[0], 5), 10u);
}

TEST(Pprof, AddressLocationsCarryMappingAndSymbol) {
  ProfileBuilder b;
  b.AddSampleType("samples", "count");
  auto maps = ExecutableMappings();
  ASSERT_FALSE(maps.empty());
  // A function of a shared library: its dynamic symbol table names it.
  uintptr_t pc = reinterpret_cast<uintptr_t>(&deflateEnd);
  std::array<uintptr_t, 1> pcs{pc};
  auto ids = AddressLocations(b, pcs, maps);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(SymbolName(pc), "deflateEnd");

  auto p = decodeProfile(*Gzip(b.Encode()));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Messages(3).size(), 1u);  // the mapping of this program
  auto loc = p->Messages(4);
  ASSERT_EQ(loc.size(), 1u);
  EXPECT_EQ(varintField(loc[0], 3), pc);
  EXPECT_EQ(varintField(loc[0], 2), 1u);
}

}  // namespace
}  // namespace veilgate::diag
