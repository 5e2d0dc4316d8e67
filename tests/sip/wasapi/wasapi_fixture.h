// The driver's fixture with ALSA devices of the test's own (tests/support), so that the
// stack's ALSA driver lists the same devices before the WASAPI ones on every machine.
#pragma once

#include "audio_support.h"
#include "wasapi_driver_fixture.h"

namespace quenby::test {

class WasapiTest : public WasapiDriverTest {
protected:
    void SetUp() override {
        use_asoundrc(kTestDevices);
        WasapiDriverTest::SetUp();
    }
};

}  // namespace quenby::test
