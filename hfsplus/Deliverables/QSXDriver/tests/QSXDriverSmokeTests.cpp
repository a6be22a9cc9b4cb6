// The driver registers its classes and a kernel with it as a personality boots and shuts down.
#include "QSXDriver.h"

#include <gtest/gtest.h>

TEST(QSXDriverClasses, RegisterWithTheKernel)
{
    EXPECT_NE(OSMetaClass::getMetaClassWithName("com_tessaril_driver_QSXDriver"), nullptr);
    EXPECT_NE(OSMetaClass::getMetaClassWithName("com_tessarilQSX_DataFileExtentsAccess"), nullptr);
}
