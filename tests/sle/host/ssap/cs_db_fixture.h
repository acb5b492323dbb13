// The fixture of the attribute database tests without a host: protocol 1
// registered with lists of the test's own, the log captured, and every item
// and range freed at the end.
#pragma once

#include <gtest/gtest.h>

#include "nox_test_host.h"
#include "nox_types.h"
#include "ssap/cs_db.h"

namespace ssap_test {

class CsDbFixture : public ::testing::Test {
 protected:
    void SetUp() override {
        nox_test::LogCapture::get().install();
        const cs_module_t m{CS_PROTOCOL_SSAP, &ranges_, &items_, &links_, nullptr};
        ASSERT_EQ(cs_module_reg(&m), NOX_OK);
    }
    void TearDown() override {
        delete_all();
        cs_module_list_clear();
    }
    // As the server's delete-all does it: every item freed, every range gone.
    void delete_all() {
        while (auto *item = static_cast<cs_item_t *>(list_remove_head(&items_))) cs_item_free(item);
        list_remove_all(&ranges_);
    }

    list_t ranges_{};
    list_t items_{};
    list_t links_{};
};

}  // namespace ssap_test
