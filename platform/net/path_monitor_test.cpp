/*
 * Checks path building on made-up data, then the monitors on a serial queue from the test
 * environment. Classification reads a fake sysfs tree in a temporary folder, and the status rules
 * take hand-written facts, so neither depends on the machine. The monitor tests collect reports in
 * a vector and call env.drain() before looking at it, because handlers run on the queue and not
 * inside start or setPath. The netlink test does look at the real machine, so it compares the
 * results with each other and not with fixed values.
 */
#include "platform/net/path_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::net {
namespace {

namespace fs = std::filesystem;

// Several rows share link type 1, so only the DEVTYPE or the marker tells them apart: wlp2s0 is
// Wi-Fi through phy80211 alone, while eth0 has neither and is wired.
TEST(PathMonitor, ClassifiesInterfacesByWhatSysfsReports) {
  testkit::TempDir sys("sysnet");
  struct Case {
    const char* name;
    const char* type;
    const char* uevent;
    const char* marker;  // a folder or link the interface has
    InterfaceType expected;
  };
  for (const auto& c : std::vector<Case>{
           {"lo", "772", "INTERFACE=lo", nullptr, InterfaceType::loopback},
           {"wlan0", "1", "DEVTYPE=wlan\nINTERFACE=wlan0", nullptr, InterfaceType::wifi},
           {"wlp2s0", "1", "INTERFACE=wlp2s0", "phy80211", InterfaceType::wifi},
           {"wext0", "1", "INTERFACE=wext0", "wireless", InterfaceType::wifi},
           {"wwan0", "1", "DEVTYPE=wwan", nullptr, InterfaceType::cellular},
           {"rmnet0", "519", "INTERFACE=rmnet0", nullptr, InterfaceType::cellular},
           {"eth0", "1", "INTERFACE=eth0", nullptr, InterfaceType::wiredEthernet},
           {"docker0", "1", "DEVTYPE=bridge", nullptr, InterfaceType::other},
           {"tun0", "65534", "DEVTYPE=tun", nullptr, InterfaceType::other},
           {"ppp0", "512", "INTERFACE=ppp0", nullptr, InterfaceType::other},
       }) {
    fs::path dir = sys / c.name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << c.type << "\n";
    std::ofstream(dir / "uevent") << c.uevent << "\n";
    // A plain folder is enough for the marker, since classifyInterface only asks whether the name
    // exists.
    if (c.marker) fs::create_directories(dir / c.marker);
    EXPECT_EQ(classifyInterface(dir), c.expected) << c.name;
  }
  // Without the folder, both files read as empty and no marker is found, so the checks fall
  // through to other.
  EXPECT_EQ(classifyInterface(sys / "missing"), InterfaceType::other);
}

TEST(PathMonitor, APathIsSatisfiedOnlyThroughARoutedInterfaceBeyondLoopback) {
  using T = InterfaceType;
  struct Case {
    std::vector<InterfaceFacts> interfaces;
    PathStatus status;
    std::vector<NetworkInterface> available;
  };
  // The three flags in a row are up, hasAddress and defaultRoute. The single eth0 rows each switch
  // off one of them. Only a missing route leaves the interface listed; the last row shows the
  // routed wlan0 overtaking eth0.
  for (const auto& c : std::vector<Case>{
           {{}, PathStatus::unsatisfied, {}},
           {{{"lo", T::loopback, true, true, true}}, PathStatus::unsatisfied, {}},
           {{{"eth0", T::wiredEthernet, true, true, false}},
            PathStatus::unsatisfied,
            {{"eth0", T::wiredEthernet}}},
           {{{"eth0", T::wiredEthernet, false, true, true}}, PathStatus::unsatisfied, {}},
           {{{"eth0", T::wiredEthernet, true, false, true}}, PathStatus::unsatisfied, {}},
           {{{"eth0", T::wiredEthernet, true, true, false}, {"wlan0", T::wifi, true, true, true}},
            PathStatus::satisfied,
            {{"wlan0", T::wifi}, {"eth0", T::wiredEthernet}}},
       }) {
    NetworkPath path = pathFromInterfaces(c.interfaces);
    EXPECT_EQ(path.status, c.status) << c.interfaces.size();
    EXPECT_EQ(path.availableInterfaces, c.available) << c.interfaces.size();
    EXPECT_FALSE(path.isUltraConstrained);
  }
}

TEST(PathMonitor, TheNetlinkMonitorKnowsThePathWhenStartedAndStopsOnCancel) {
  testkit::ScopedEnv env;
  auto queue = env.env().queues->makeSerial("monitor");
  auto monitor = PathMonitor::create();
  std::vector<NetworkPath> updates;
  monitor->setPathUpdateHandler([&](const NetworkPath& p) { updates.push_back(p); });
  monitor->start(queue);
  // Worked out before start returned; compare with a fresh look at the machine.
  EXPECT_EQ(monitor->currentPath().status, currentNetworkPath().status);
  env.drain();
  // This is the report start makes even when the path equals the default one.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], monitor->currentPath());
  monitor->cancel();
  // begin refuses a cancelled monitor, so this start queues nothing and the count stays at one.
  monitor->start(queue);
  env.drain();
  EXPECT_EQ(updates.size(), 1u) << "a cancelled monitor stays cancelled";
}

TEST(PathMonitor, ScriptedMonitorReportsEverySetPathUntilCancelled) {
  testkit::ScopedEnv env;
  auto queue = env.env().queues->makeSerial("monitor");
  NetworkPath wifi{PathStatus::satisfied, {{"wlan0", InterfaceType::wifi}}, false};
  auto monitor = std::make_shared<ScriptedPathMonitor>(wifi);
  std::vector<NetworkPath> updates;
  monitor->setPathUpdateHandler([&](const NetworkPath& p) { updates.push_back(p); });
  monitor->start(queue);
  EXPECT_EQ(monitor->currentPath(), wifi);
  // With the report from start, this and the next call make three queued reports. None has been
  // delivered when cancel comes, and each block checks for cancellation when it runs, so the
  // vector stays empty.
  monitor->setPath(wifi);
  monitor->setPath({});
  // Reported after cancel would reach a handler whose owner may be gone.
  monitor->cancel();
  env.drain();
  EXPECT_TRUE(updates.empty());

  auto second = std::make_shared<ScriptedPathMonitor>(wifi);
  // The vector is still empty here, so what it holds at the end comes from this second monitor
  // alone.
  second->setPathUpdateHandler([&](const NetworkPath& p) { updates.push_back(p); });
  second->start(queue);
  second->setPath(wifi);
  env.drain();
  // One entry comes from start and one from setPath: an equal path is still reported because the
  // scripted monitor always asks for it.
  EXPECT_EQ(updates, (std::vector<NetworkPath>{wifi, wifi}));
}

TEST(PathMonitor, TheFactoryCanBeReplacedAndRestored) {
  auto scripted = std::make_shared<ScriptedPathMonitor>();
  // The lambda returns the same object on each call, so create can be compared by pointer.
  setPathMonitorFactory([scripted] { return scripted; });
  EXPECT_EQ(PathMonitor::create(), scripted);
  // The slot is shared by the whole process, so clearing it also keeps the scripted monitor out of
  // later tests.
  setPathMonitorFactory(nullptr);
  // create only constructs the monitor; no socket or thread exists until start.
  EXPECT_EQ(std::dynamic_pointer_cast<ScriptedPathMonitor>(PathMonitor::create()), nullptr);
}

}  // namespace
}  // namespace platform::net
