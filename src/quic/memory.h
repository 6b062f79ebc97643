// The allocator every ngtcp2 connection is made with. A connection keeps a
// dozen blocks of 4 to 12 KiB for its whole life (its own state, object
// pools, acknowledgement rings) of which an idle connection only ever wrote
// the first pages. Blocks that large are mapped straight from the system,
// whose pages stay unbacked until written, so an idle connection holds what
// it used rather than what it reserved.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace veilgate::quic {

const ngtcp2_mem* ConnectionMemory();

}  // namespace veilgate::quic
