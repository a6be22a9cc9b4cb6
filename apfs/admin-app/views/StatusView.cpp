/*
 * Shows whether the computer is frozen or thawed and passes clicks on Freeze, Thaw and help to a
 * presenter. The view keeps no state of its own: redraw() copies the presenter's display into the
 * widgets, once at construction and then whenever the presenter calls the changed handler.
 * viewWillAppear() asks for the status again, and the destructor removes the handler.
 */
#include "apfs/admin-app/views/StatusView.h"

#include "apfs/admin-app/core/StatusPresenter.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

// Used for both the label's fixed size and the drawing in redraw(), so that the picture fills its
// label.
constexpr int kImageSide = 112;

QString text(const char* key) { return QString::fromStdString(localized(key)); }

} // namespace

StatusView::StatusView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_presenter(StatusPresenter::create(context))
{
    setObjectName("statusView");

    m_statusImageView = new QLabel(this);
    m_statusImageView->setObjectName("statusImageView");
    m_statusImageView->setFixedSize(kImageSide, kImageSide);
    m_statusImageView->setAlignment(Qt::AlignCenter);

    auto* caption = new QLabel(text("This computer is"), this);
    caption->setObjectName("statusCaption");
    caption->setAlignment(Qt::AlignHCenter);

    m_statusField = new QLabel(this);
    m_statusField->setObjectName("statusField");
    m_statusField->setAlignment(Qt::AlignHCenter);
    QFont wordFont = m_statusField->font();
    // Scaled from the label's own font, so the word follows the user's text size: 10 points become
    // 22.
    wordFont.setPointSizeF(wordFont.pointSizeF() * 2.2);
    wordFont.setBold(true);
    wordFont.setLetterSpacing(QFont::PercentageSpacing, 108);
    m_statusField->setFont(wordFont);

    m_restartField = new QLabel(text("The computer will be thawed after the next restart."), this);
    m_restartField->setObjectName("restartField");
    m_restartField->setAlignment(Qt::AlignHCenter);
    m_restartField->setWordWrap(true);
    QFont noticeFont = m_restartField->font();
    noticeFont.setItalic(true);
    m_restartField->setFont(noticeFont);
    // Stays hidden until redraw() finds that the presenter wants the notice shown.
    m_restartField->hide();

    auto makeButton = [&](const char* name, const char* key) {
        auto* button = new QPushButton(text(key), this);
        button->setObjectName(name);
        // A checkable button flips itself before clicked is emitted, so `checked` in the handlers
        // below is the new state, not yet confirmed by the presenter.
        button->setCheckable(true);
        button->setMinimumWidth(110);
        button->setAutoDefault(false);
        return button;
    };
    m_freezeButton = makeButton("freezeButton", "Freeze");
    m_thawButton = makeButton("thawButton", "Thaw");
    // clicked is not emitted by setChecked(), so redraw() can set both buttons without blocking
    // signals and without starting another request.
    connect(m_freezeButton, &QPushButton::clicked, this, [this](bool checked) { m_presenter->freezeButtonClicked(checked); });
    connect(m_thawButton, &QPushButton::clicked, this, [this](bool checked) { m_presenter->thawButtonClicked(checked); });

    m_helpButton = makeHelpButton(this);
    connect(m_helpButton, &QPushButton::clicked, this, [this] { m_presenter->showLocalHelp(); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    buttons->addWidget(m_freezeButton);
    buttons->addWidget(m_thawButton);
    buttons->addStretch();

    auto* help = new QHBoxLayout;
    help->addStretch();
    help->addWidget(m_helpButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 24, 20, 16);
    layout->setSpacing(8);
    layout->addStretch();
    layout->addWidget(m_statusImageView, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(caption);
    layout->addWidget(m_statusField);
    layout->addWidget(m_restartField);
    layout->addSpacing(14);
    layout->addLayout(buttons);
    layout->addStretch();
    layout->addLayout(help);

    // The handler uses the widgets, so it is installed after they are all built. The direct
    // redraw() then fills the page without waiting for a first change.
    m_presenter->setChangedHandler([this] { redraw(); });
    redraw();
}

// The presenter is shared and may outlive the view, while its handler holds a bare pointer to the
// view.
StatusView::~StatusView()
{
    // Replies still on their way find no page to draw on.
    m_presenter->setChangedHandler({});
}

void StatusView::viewWillAppear()
{
    // This only asks for the status; nothing is drawn here, and a result reaches the page through
    // the changed handler.
    m_presenter->loadQuiescorStatus();
}

void StatusView::redraw()
{
    const StatusDisplay& d = m_presenter->display();
    // Both buttons are set each time, which also takes back a flip made by a click if the
    // presenter's state does not agree with it.
    m_freezeButton->setChecked(d.freezeOn);
    m_thawButton->setChecked(d.thawOn);
    m_restartField->setVisible(d.restartShown);

    // Without a status the appearance is passed as nullopt, so that the display's default contents
    // are not shown as if they were the computer's state.
    drawStateAppearance(*m_statusImageView, *m_statusField, m_presenter->hasStatus() ? std::optional(d.appearance) : std::nullopt, kImageSide);
}

} // namespace qsx::app
