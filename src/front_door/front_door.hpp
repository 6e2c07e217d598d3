// What another front end's connections (RDAP over HTTP) go through, as port 43's do: the
// server's one admission, whose effects carry carries out after every event told to it,
// and with -T the PROXY intake. Loop thread only; the server outlives the front ends.
#pragma once

#include <functional>

class Admission;
class ProxyIntake;

struct FrontDoor {
    Admission& admission;
    std::function<void()> carry;
    ProxyIntake* proxy;  // with trusted sources only
};
