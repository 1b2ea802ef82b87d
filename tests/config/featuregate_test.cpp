#include "config/featuregate/featuregate.h"

#include <thread>

#include <gtest/gtest.h>

namespace brindlow::config::featuregate {
namespace {

FeatureGate TestGate() {
  return FeatureGate({{"VirtualNet", {false, false, "ALPHA"}}, {"Locked", {true, true, "BETA"}}});
}

TEST(ConfigFeatureGate, DefaultsAndSetValues) {
  FeatureGate gate(DefaultFeatures());
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_FALSE(gate.Enabled("Unknown"));
  EXPECT_EQ(gate.String(), "");
  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", true}}));
  EXPECT_TRUE(gate.Enabled("VirtualNet"));
  EXPECT_EQ(gate.String(), "VirtualNet=true");
  // Values set earlier stay unless a later map overwrites them.
  ASSERT_FALSE(gate.SetFromMap({}));
  EXPECT_TRUE(gate.Enabled("VirtualNet"));
  ASSERT_FALSE(gate.SetFromMap({{"VirtualNet", false}}));
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
}

TEST(ConfigFeatureGate, FailuresChangeNothing) {
  auto gate = TestGate();
  Error err = gate.SetFromMap({{"VirtualNet", true}, {"Nope", true}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unrecognized feature gate: Nope");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));

  err = gate.SetFromMap({{"Locked", false}, {"VirtualNet", true}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot set feature gate Locked to false, feature is locked to true");
  EXPECT_FALSE(gate.Enabled("VirtualNet"));
  EXPECT_TRUE(gate.Enabled("Locked"));

  ASSERT_FALSE(gate.SetFromMap({{"Locked", true}, {"VirtualNet", true}}));
  EXPECT_EQ(gate.String(), "Locked=true,VirtualNet=true");
}

TEST(ConfigFeatureGate, ReadersSeeWholeMapsWhileWritersSwapThem) {
  auto gate = TestGate();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string s = gate.String();
      // Both values are always set together.
      EXPECT_TRUE(s.empty() || s == "Locked=true,VirtualNet=true" || s == "Locked=true,VirtualNet=false") << s;
      (void)gate.Enabled("VirtualNet");
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(gate.SetFromMap({{"Locked", true}, {"VirtualNet", i % 2 == 0}}));
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace brindlow::config::featuregate
