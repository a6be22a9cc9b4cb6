#pragma once
// What a page's widget test stands on: a run directory of its own, the application's bundle (texts and
// images), a scripted quiescord, recording prompter and system actions, and a logged-in product
// password, so that changes are sent with it and no authorization is asked for. The test makes the
// page (`view`) and finds its table.
#include "FakeServices.h"
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <QAbstractItemModel>
#include <QStringList>
#include <QTableView>

#include <gtest/gtest.h>

#include <memory>

namespace qsx::app::testing {

template <typename View>
class PageViewFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runDir.ok());
        QSLoggedInPassword::currentPassword().set("login-pw", "home");
        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        context.prompter = &prompter;
        context.system = &system;
    }

    void TearDown() override
    {
        view.reset();
        quiescord.reset();
        QSLoggedInPassword::currentPassword().resetForTesting();
    }

    // The texts of one column of the table, top to bottom.
    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            out << table->model()->index(r, c).data().toString();
        return out;
    }

    qsx::testing::RunDirectory runDir;
    ApplicationBundle bundle;
    std::unique_ptr<FakeXpcService> quiescord;
    FakePrompter prompter;
    FakeSystemActions system;
    AppContext context;
    std::unique_ptr<View> view;
    QTableView* table = nullptr;
};

} // namespace qsx::app::testing
