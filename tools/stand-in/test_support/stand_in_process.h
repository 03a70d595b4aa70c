#pragma once
// Test support: the stand-in service as a child process on free loopback ports. The constructor
// starts it and waits for it to listen; the destructor stops it. One object per test fixture.
// Failures to start or to reach the control port throw std::runtime_error.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace sablo::testing {

class StandInProcess {
  public:
    StandInProcess();
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    int port() const { return port_; }  // HTTPS on 127.0.0.1
    int control_port() const { return control_port_; }

    // POST /control: {"reset": true}, {"set": {...}}, {"next": [one-shot answers]}.
    void control(const nlohmann::json& command) const;
    // GET /requests: every request served so far, oldest first.
    nlohmann::json requests() const;

    // The folder of the build's stand-in certificates.
    static std::filesystem::path certs();
    // The stand-in's certificate authority, PEM.
    static std::string ca_pem();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
};

}  // namespace sablo::testing
