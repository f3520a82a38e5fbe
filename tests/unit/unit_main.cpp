#include "tls/SSLLibraryHolder.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Tests make and drop crypto objects on threads of their own; the hold
    // keeps the framework's initialization count from reaching zero between
    // them.
    const SSLLibraryHolder sslLibrary;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
