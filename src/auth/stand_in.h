#pragma once
// Development and test builds talk to the loopback stand-in service instead of the real one.
// The stand-in is switched on by the environment variable SABLO_STAND_IN_PORT (its HTTPS port on
// 127.0.0.1); its certificate authority is the one the build made, or the PEM file named by
// SABLO_STAND_IN_CA. Release builds contain none of this: stand_in() is always empty there.

#include <optional>
#include <string>
#include <utility>

namespace sablo::auth {

struct StandIn {
    std::string connect_to;  // libcurl CURLOPT_CONNECT_TO entry: "<service host>::127.0.0.1:<port>"
    std::string ca_pem;      // the stand-in's certificate authority, PEM
};

// The stand-in of this run, or none (release build, variable unset or not a port, CA unreadable).
// Reads the environment and the CA file on every call. Any thread.
std::optional<StandIn> stand_in();

// Owns the connection list that a curl handle pointed at the stand-in reads during its transfers:
// keep it alive until the handle is cleaned up. Move-only.
class StandInRoute {
  public:
    explicit StandInRoute(void* list) : list_(list) {}
    StandInRoute(StandInRoute&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    StandInRoute& operator=(StandInRoute&& other) noexcept;
    StandInRoute(const StandInRoute&) = delete;
    StandInRoute& operator=(const StandInRoute&) = delete;
    ~StandInRoute();

  private:
    void* list_;  // curl_slist*
};

// Points a curl easy handle (a `CURL*`) at the stand-in: connects the service host to it and adds
// its certificate authority to the handle's trust (CURLOPT_CAINFO_BLOB; the handle's other CA
// settings stay as they are). Gives none and leaves the handle as it was when stand_in() is
// empty, and none (with the handle partly set) when the handle refuses the settings. The caller
// keeps ownership of the handle. Any thread.
[[nodiscard]] std::optional<StandInRoute> apply_stand_in(void* curl);

}  // namespace sablo::auth
