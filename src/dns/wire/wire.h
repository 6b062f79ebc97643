// The DNS wire codec in one include: the reader (Message and its views), the
// writer, names, EDNS and Client Subnet, owned records. Presentation through
// libknot is in text.h.
#pragma once

#include "dns/wire/client_subnet.h"
#include "dns/wire/constants.h"
#include "dns/wire/edns.h"
#include "dns/wire/header.h"
#include "dns/wire/message.h"
#include "dns/wire/name.h"
#include "dns/wire/record.h"
#include "dns/wire/writer.h"
