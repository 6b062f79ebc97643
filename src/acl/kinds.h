// Fills the list registry with one fresh, unconfigured instance of every
// built-in list kind, in registry order. Called by main at program start:
// registration from static initialisers would be dropped by the linker along
// with the unreferenced object files of a static library.
#pragma once

namespace veilgate::acl {

void RegisterBuiltinKinds();

}  // namespace veilgate::acl
