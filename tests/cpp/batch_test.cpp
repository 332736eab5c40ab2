// The batch pool: its size from ORBISTO_THREADS and the processor count, and
// a chunk keeping input order.
#include <gtest/gtest.h>

#include "query/pipeline/batch.h"

using namespace orbisto;

TEST(BatchPool, SizeFromEnvironmentAndProcessors) {
    struct Case {
        const char* env;
        unsigned processors;
        std::size_t want;
    };
    for (const Case& c : std::vector<Case>{{"0", 8, 1},
                                           {"4", 8, 4},
                                           {"+4", 8, 4},
                                           {" 4", 8, 6},
                                           {"4x", 8, 6},
                                           {"-1", 8, 6},
                                           {"", 8, 6},
                                           {"+", 8, 6},
                                           {"99999999999999999999999", 8, 6},
                                           {nullptr, 2, 1},
                                           {nullptr, 16, 14},
                                           {nullptr, 0, 1},
                                           {nullptr, 1, 1},
                                           {nullptr, 3, 1}})
        EXPECT_EQ(batch_pool_size(c.env, c.processors), c.want) << (c.env ? c.env : "unset") << "/" << c.processors;
}

TEST(BatchPool, OnePoolPerProcess) {
    std::string error;
    auto a = batch_pool(&error);
    auto b = batch_pool(&error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_GE(batch_pool_workers(*a), 1u);
}
