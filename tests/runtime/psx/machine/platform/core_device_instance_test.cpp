/*
 * Gives a device that works on one global current state a separate state per instance. Binding
 * points the global at the instance's state and powers that state on the first time only;
 * releasing or destroying an instance frees the state and clears the binding only if it was the
 * bound one.
 */
#include "runtime/psx/machine/platform/core_device_instance.h"

#include <gtest/gtest.h>

namespace {

struct FakeState {
  int powerOns = 0;
};

FakeState* current = nullptr;
int freed = 0;

FakeState* newState() { return new FakeState; }
void freeState(FakeState* s) {
  freed += 1;
  delete s;
}
void bindState(FakeState* s) { current = s; }
// Works on whatever state is current, so a state has to be bound before it is powered.
void powerState() { current->powerOns += 1; }

using Instance = psx::platform::CoreDeviceInstance<&newState, &freeState, &bindState, &powerState>;

TEST(CoreDeviceInstance, BindingSwitchesTheCurrentStateAndPowersEachStateOnce) {
  freed = 0;
  {
    Instance a;
    Instance b;
    a.bind();
    EXPECT_EQ(Instance::bound_, &a);
    EXPECT_EQ(current, a.state);
    b.bind();
    a.bind();
    EXPECT_EQ(current, a.state);
    EXPECT_EQ(a.state->powerOns, 1);
    EXPECT_EQ(b.state->powerOns, 1);
    b.release();
    EXPECT_EQ(Instance::bound_, &a) << "releasing another instance keeps the binding";
  }
  EXPECT_EQ(Instance::bound_, nullptr) << "a destroyed instance is never left bound";
  // Instance b was both released and destroyed, yet the total is one free for each of the two
  // states.
  EXPECT_EQ(freed, 2);
}

}  // namespace
