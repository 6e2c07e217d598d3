// The record type of the name service: 0 a zorvel account id, 2 a vesknet address; -1
// stands for no resolvable type.
#pragma once

#include <cstdint>

using VNSType = int32_t;
