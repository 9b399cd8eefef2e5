#pragma once

// Keeping the diversion driver's kernel service usable: repairing a service left disabled,
// pointing at another folder's driver file or stuck while stopping, before the first capture
// opens; stopping and unloading the driver when the engine stops; and the user's words for the
// typical open failures. Everything goes through the service-control, registry and privilege
// seams below, whose Windows backends live in driverservice_windows.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/clock.h"
#include "engine/common/error.h"

namespace zorv::appproxy {

inline constexpr std::string_view kDriverService = "WinDivert";
inline constexpr std::string_view kDriverRegistryKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WinDivert";

// Service states and start types as the service manager numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

// Access rights asked of the service.
inline constexpr uint32_t kPrepareAccess = 0x37;
inline constexpr uint32_t kStopAccess = 0x24;

// System codes of the service manager that the steps test.
inline constexpr uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrServiceNotActive = 1062;
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;

using ServiceHandle = uintptr_t;

// Errors carry the system code (divert::systemError) so the steps can test it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The local service manager, for connecting only.
  virtual Result<ServiceHandle> OpenManager() = 0;
  virtual Result<ServiceHandle> OpenService(ServiceHandle manager, std::string_view name,
                                            uint32_t access) = 0;
  virtual Result<uint32_t> QueryState(ServiceHandle service) = 0;
  // Changes one field of the configuration, leaving the others as they are.
  virtual Status SetStartType(ServiceHandle service, uint32_t startType) = 0;
  virtual Status SetImagePath(ServiceHandle service, const std::string& path) = 0;
  virtual Status Start(ServiceHandle service) = 0;
  // Sends the stop control; answers the state the service reported back.
  virtual Result<uint32_t> SendStop(ServiceHandle service) = 0;
  virtual void Close(ServiceHandle h) = 0;
};

struct DriverConfig {
  uint32_t startType = 0;
  std::string imagePath;  // empty when the value is missing
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // The service key's "Start" and "ImagePath" (not expanded); a missing path reads empty.
  virtual Result<DriverConfig> ReadConfig() = 0;
};

class DriverPrivileges {
 public:
  virtual ~DriverPrivileges() = default;
  // Enables the load-driver privilege on the process token.
  virtual Status EnableLoadDriver() = 0;
  // The status of unloading the driver of the service key; an error when the call is missing.
  virtual Result<uint32_t> UnloadDriver(std::string_view registryKey) = 0;
};

struct DriverSystem {
  ServiceControl& scm;
  ServiceRegistry& registry;
  DriverPrivileges& privileges;
  const Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The Windows service manager, registry and token (Windows builds only).
DriverSystem& systemDriverSystem();

// Makes the service usable before the first open of a capture; `driverPath` is the full path
// of the driver file beside the executable. A missing service is no error.
Status prepareDriver(DriverSystem& sys, const std::string& driverPath);
// Stops and, when it lingers, unloads the driver; logs its outcome and never fails.
void stopDriver(DriverSystem& sys);
Status forceUnloadDriver(DriverSystem& sys);
inline constexpr std::string_view kNotAdmin = "请用管理员身份运行。WinDivert 驱动需要管理员权限";

// Both driver files in the executable's folder; a file whose status cannot be read is missing.
Status checkDriverFiles(const std::string& folder,
                        const std::function<bool(const std::string&)>& exists);
// The user's message for the error of the first open.
Error openErr(const Error& err);
// The same for the netfilter queues: whether the queue or its rules failed.
Error queueOpenErr(const Error& err);

std::string serviceStateText(uint32_t state);
bool driverPathMatch(std::string_view a, std::string_view b);
std::string cleanDriverPath(std::string_view path);

}  // namespace zorv::appproxy
