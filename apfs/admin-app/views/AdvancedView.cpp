/*
 * Builds the Advanced page and ties its controls to an AdvancedPresenter. User actions go straight
 * to the presenter. The controls are written from the presenter's state in redraw(), which runs
 * once at construction and again whenever the presenter reports a change. The page keeps no
 * settings of its own, so a control shows a lasting value only if the presenter's state holds it.
 * What is enabled depends on the context's allowLocalChanges together with the presenter's
 * permissions.
 */
#include "apfs/admin-app/views/AdvancedView.h"

#include "apfs/admin-app/core/AdvancedPresenter.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

constexpr int kImageSide = 48;

QString text(const char* key) { return QString::fromStdString(localized(key)); }

} // namespace

// The widgets are created first, then the signals are connected, and only then is the changed
// handler set and redraw() called. redraw() dereferences nearly every control, so it must not run
// before they all exist.
AdvancedView::AdvancedView(AppContext& context, QWidget* parent)
    : TabView(parent)
    , m_context(context)
    , m_presenter(AdvancedPresenter::create(context))
{
    setObjectName("advancedView");

    // The state, as on the Status page, smaller.
    m_statusImageView = new QLabel(this);
    m_statusImageView->setObjectName("statusImageView");
    m_statusImageView->setFixedSize(kImageSide, kImageSide);
    m_statusField = new QLabel(this);
    m_statusField->setObjectName("statusField");
    QFont wordFont = m_statusField->font();
    // The state word is half as large again as the widget's normal font, so 13 points becomes
    // 19.5, and it follows the base size instead of fixing one.
    wordFont.setPointSizeF(wordFont.pointSizeF() * 1.5);
    wordFont.setBold(true);
    m_statusField->setFont(wordFont);
    auto* stateRow = new QHBoxLayout;
    stateRow->setSpacing(12);
    stateRow->addWidget(m_statusImageView);
    stateRow->addWidget(m_statusField);
    stateRow->addStretch();

    // The object name identifies the widget and stays the same in every language, while the key is
    // looked up for the visible label.
    auto makeCheckbox = [&](const char* name, const char* key) {
        auto* box = new QCheckBox(text(key), this);
        box->setObjectName(name);
        return box;
    };

    auto* iconGroup = new QGroupBox(text("Status Icon"), this);
    m_hideFrozenIconCheckbox = makeCheckbox("hideFrozenIconCheckbox", "Hide the status icon while frozen");
    m_hideThawedIconCheckbox = makeCheckbox("hideThawedIconCheckbox", "Hide the status icon while thawed");
    auto* iconLayout = new QVBoxLayout(iconGroup);
    iconLayout->addWidget(m_hideFrozenIconCheckbox);
    iconLayout->addWidget(m_hideThawedIconCheckbox);

    auto* ardGroup = new QGroupBox(text("Remote Desktop"), this);
    m_ardShowStatusCheckbox = makeCheckbox("ardShowStatusCheckbox", "Show the state in Remote Desktop in");
    m_ardInfoFieldPopupbutton = new QComboBox(this);
    m_ardInfoFieldPopupbutton->setObjectName("ardInfoFieldPopupbutton");
    // Each entry carries its field number, 1 to 4, as item data. The index starts at 0, so index 2
    // stands for field 3, and code must go through the data instead of the index.
    for (int field = 1; field <= 4; ++field)
        m_ardInfoFieldPopupbutton->addItem(text("Computer Info Field") + QStringLiteral(" %1").arg(field), field);
    auto* ardLayout = new QHBoxLayout(ardGroup);
    ardLayout->addWidget(m_ardShowStatusCheckbox);
    ardLayout->addWidget(m_ardInfoFieldPopupbutton);
    ardLayout->addStretch();

    auto* logoutGroup = new QGroupBox(text("Logging Out"), this);
    m_restartInsteadCheckbox = makeCheckbox("restartInsteadCheckbox", "Restart instead of logging out");
    auto* logoutLayout = new QVBoxLayout(logoutGroup);
    logoutLayout->addWidget(m_restartInsteadCheckbox);

    auto* uninstallGroup = new QGroupBox(text("Uninstall"), this);
    auto* uninstallNote = new QLabel(text("Quiescor can be uninstalled only while the computer is thawed."), uninstallGroup);
    uninstallNote->setWordWrap(true);
    m_keepKeepvaultsCheckbox = makeCheckbox("keepKeepvaultsCheckbox", "Keep the Keepvault volumes");
    m_uninstallButton = new QPushButton(text("Uninstall…"), this);
    m_uninstallButton->setObjectName("uninstallButton");
    // Inside a dialog an auto-default button can be pressed by the Return key, so this is turned
    // off to make uninstalling take a deliberate click.
    m_uninstallButton->setAutoDefault(false);
    auto* uninstallLayout = new QGridLayout(uninstallGroup);
    uninstallLayout->addWidget(uninstallNote, 0, 0, 1, 2);
    uninstallLayout->addWidget(m_keepKeepvaultsCheckbox, 1, 0);
    uninstallLayout->addWidget(m_uninstallButton, 1, 1, Qt::AlignRight);

    m_helpButton = makeHelpButton(this);
    auto* help = new QHBoxLayout;
    help->addStretch();
    help->addWidget(m_helpButton);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    layout->addLayout(stateRow);
    layout->addWidget(iconGroup);
    layout->addWidget(ardGroup);
    layout->addWidget(logoutGroup);
    layout->addWidget(uninstallGroup);
    layout->addStretch();
    layout->addLayout(help);

    // The check boxes use clicked and the popup uses activated, which fire for user actions only.
    // setChecked() and setCurrentIndex() in redraw() therefore do not send the state back to the
    // presenter. With toggled or currentIndexChanged, each redraw that altered a control would
    // call the presenter again.
    connect(m_hideFrozenIconCheckbox, &QCheckBox::clicked, this, [this](bool on) { m_presenter->hideFrozenIcon(on); });
    connect(m_hideThawedIconCheckbox, &QCheckBox::clicked, this, [this](bool on) { m_presenter->hideThawedIcon(on); });
    connect(m_restartInsteadCheckbox, &QCheckBox::clicked, this, [this](bool on) { m_presenter->restartInstead(on); });
    connect(m_ardShowStatusCheckbox, &QCheckBox::clicked, this, [this](bool on) { m_presenter->showStatusInARD(on); });
    connect(m_ardInfoFieldPopupbutton, &QComboBox::activated, this, [this](int index) {
        // Passes the field number stored with the entry, not the index: choosing the first entry
        // sends 1.
        m_presenter->selectInfoField(m_ardInfoFieldPopupbutton->itemData(index).toULongLong());
    });
    connect(m_keepKeepvaultsCheckbox, &QCheckBox::clicked, this, [this](bool on) { m_presenter->setKeepKeepvaults(on); });
    connect(m_uninstallButton, &QPushButton::clicked, this, [this] { m_presenter->uninstall(); });
    connect(m_helpButton, &QPushButton::clicked, this, [this] { m_presenter->showLocalHelp(); });

    // The handler captures this view, so it has to be removed before the view goes away; the
    // destructor does that.
    m_presenter->setChangedHandler([this] { redraw(); });
    redraw();
}

AdvancedView::~AdvancedView()
{
    // The presenter is shared and may outlive the page. An empty handler keeps a late change from
    // calling redraw() on a destroyed view.
    m_presenter->setChangedHandler({});
}

void AdvancedView::viewWillAppear()
{
    // Only asks the presenter to load. The controls are updated through the changed handler set in
    // the constructor, not here.
    m_presenter->load();
}

// Copies the whole presenter state into the controls, so it can be called at any time and as often
// as needed. It changes no state itself.
void AdvancedView::redraw()
{
    const AdvancedState& s = m_presenter->state();
    const bool local = m_context.allowLocalChanges;

    m_hideFrozenIconCheckbox->setChecked(s.hideFrozenIcon);
    m_hideThawedIconCheckbox->setChecked(s.hideThawedIcon);
    m_restartInsteadCheckbox->setChecked(s.restartInstead);
    m_ardShowStatusCheckbox->setChecked(s.ardShowStatus);
    // Looks the entry up by its stored field number, so tag 3 selects index 2. A tag with no entry
    // gives -1 and leaves the current selection as it is.
    if (int index = m_ardInfoFieldPopupbutton->findData(static_cast<qulonglong>(s.ardPopupTag)); index >= 0)
        m_ardInfoFieldPopupbutton->setCurrentIndex(index);
    m_keepKeepvaultsCheckbox->setChecked(s.keepKeepvaults);

    for (QWidget* control : { static_cast<QWidget*>(m_hideFrozenIconCheckbox), static_cast<QWidget*>(m_hideThawedIconCheckbox),
             static_cast<QWidget*>(m_restartInsteadCheckbox), static_cast<QWidget*>(m_ardShowStatusCheckbox) })
        control->setEnabled(local);
    // The field popup needs both permission for local changes and the presenter's own consent;
    // either one being false disables it. The uninstall controls below follow the same pattern
    // with allowUninstall.
    m_ardInfoFieldPopupbutton->setEnabled(local && s.allowArdInfoField);
    m_keepKeepvaultsCheckbox->setEnabled(local && s.allowUninstall);
    m_uninstallButton->setEnabled(local && s.allowUninstall);

    // Until a status has arrived, nullopt is passed and both the image and the word are blank, so
    // s.appearance is not shown before it means anything.
    drawStateAppearance(*m_statusImageView, *m_statusField, s.hasStatus ? std::optional(s.appearance) : std::nullopt, kImageSide);
}

} // namespace qsx::app
