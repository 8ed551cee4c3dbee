#pragma once
// The device link, one include for its parts:
//   core/QoLinkFrame        the request and reply frames, the key byte
//   core/QoSerialExchange   the serial receive ring and one serial exchange
//   core/QoFamilyRegistry   the driver creator of each device family
//   core/QoChannel          the channel base, its lock and link timing
//   core/QoSerialChannel    the channel over a COM port
//   core/QoNetChannel       the channel over UDP
#include "core/QoChannel.h"
#include "core/QoFamilyRegistry.h"
#include "core/QoLinkFrame.h"
#include "core/QoNetChannel.h"
#include "core/QoSerialChannel.h"
#include "core/QoSerialExchange.h"
