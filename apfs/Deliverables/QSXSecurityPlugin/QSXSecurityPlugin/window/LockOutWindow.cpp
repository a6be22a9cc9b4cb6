/*
 * Builds the lock-out window from a property list in a bundle. The list is read and parsed in full
 * into plain description structs before a widget is made, so a bad entry yields nullptr and not a
 * partly built window. The structs then drive the construction of one top-level widget with a
 * column of labels, two of which are remembered so that later calls can change their text. Showing
 * works out size and position afresh from the primary screen, hiding can be undone, and closing
 * sets a flag that turns later shows into no-ops.
 */
#include "LockOutWindow.h"

#include "SimpleWindow.h"

#include "platform/core/PropertyList.h"

#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <optional>
#include <set>
#include <vector>

namespace qsx::securityplugin {

namespace {

constexpr const char* kWindowClass = "com_tessaril_SimpleWindow";
// Compared as a 64-bit number before the value is narrowed, so the cast to int in parseExtent
// cannot overflow.
constexpr std::int64_t kMaxExtent = 16384;
constexpr double kMaxFontSize = 400;

struct FieldDescription {
    std::string name;
    std::string text;
    // Empty means that the label keeps its default font size; a size of zero is an error in
    // parseField.
    std::optional<double> fontSize;
    bool bold = false;
    std::optional<QColor> textColor;
};

struct WindowDescription {
    unsigned styleMask = 0;
    int width = 0;
    int height = 0;
    bool fullWidth = false;
    std::optional<QColor> backgroundColor;
    std::vector<FieldDescription> fields; // top to bottom
};

// An integer may be held as either of two kinds, so both count; a Real does not, even with a whole
// value.
bool isInteger(const Value& v) { return v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Unsigned; }

// "#rrggbb" only: the one spelling the resource uses, so a typo is an error and not some other colour.
std::optional<QColor> parseColor(const Value* v, bool* ok)
{
    // A missing colour is no error: the result is empty and `ok` is left alone. Callers therefore
    // set `ok` to true first and test it, not the result.
    if (!v)
        return std::nullopt;
    const std::string* s = v->string();
    // "#1a2B3c" passes; "#fff" and "navy" fail on their length, although QColor would accept both.
    if (!s || s->size() != 7 || (*s)[0] != '#' || s->find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
        *ok = false;
        return std::nullopt;
    }
    return QColor(QString::fromStdString(*s));
}

std::optional<int> parseExtent(const Value* v)
{
    // A missing key, a wrong kind and a number out of range all give the same empty result: 1 and
    // 16384 pass, 0 and 16385 do not.
    if (!v || !isInteger(*v) || v->int64Value() < 1 || v->int64Value() > kMaxExtent)
        return std::nullopt;
    return static_cast<int>(v->int64Value());
}

std::optional<FieldDescription> parseField(const Value& v)
{
    if (!v.isDictionary())
        return std::nullopt;
    FieldDescription field;
    const Value* name = v.find("Name");
    if (!name || !name->string() || name->string()->empty())
        return std::nullopt;
    field.name = *name->string();
    if (const Value* text = v.find("Text")) {
        if (!text->string())
            return std::nullopt;
        field.text = *text->string();
    }
    if (const Value* size = v.find("FontSize")) {
        if (!isInteger(*size) && size->kind() != Value::Kind::Real)
            return std::nullopt;
        const double points = size->doubleValue();
        // Negating the wanted range also rejects NaN, for which both comparisons are false;
        // testing for `points <= 0 || points > kMaxFontSize` would let it through.
        if (!(points > 0 && points <= kMaxFontSize))
            return std::nullopt;
        field.fontSize = points;
    }
    if (const Value* bold = v.find("Bold")) {
        if (!bold->isBoolean())
            return std::nullopt;
        field.bold = bold->boolValue();
    }
    bool ok = true;
    field.textColor = parseColor(v.find("TextColor"), &ok);
    if (!ok)
        return std::nullopt;
    return field;
}

// The description must name the window class and give both outlets exactly once; anything it holds of
// the wrong kind makes the whole description unusable rather than half applied.
std::optional<WindowDescription> parseDescription(const Value& root)
{
    if (!root.isDictionary())
        return std::nullopt;
    const Value* cls = root.find("Class");
    if (!cls || !cls->string() || *cls->string() != kWindowClass)
        return std::nullopt;
    WindowDescription description;
    if (const Value* mask = root.find("StyleMask")) {
        // Only the kind is checked, not the range: the cast drops bits that do not fit, and the
        // window's constructor ignores the mask anyway.
        if (!isInteger(*mask))
            return std::nullopt;
        description.styleMask = static_cast<unsigned>(mask->uint64Value());
    }
    const auto width = parseExtent(root.find("Width"));
    const auto height = parseExtent(root.find("Height"));
    if (!width || !height)
        return std::nullopt;
    description.width = *width;
    description.height = *height;
    if (const Value* full = root.find("FullWidth")) {
        if (!full->isBoolean())
            return std::nullopt;
        description.fullWidth = full->boolValue();
    }
    bool ok = true;
    description.backgroundColor = parseColor(root.find("BackgroundColor"), &ok);
    if (!ok)
        return std::nullopt;
    const Value* fields = root.find("Fields");
    if (!fields || !fields->array())
        return std::nullopt;
    std::set<std::string> names;
    for (const Value& v : *fields->array()) {
        auto field = parseField(v);
        // insert() reports false in `second` for a name seen before, so a duplicate ends the
        // parse. With two labels of one name, the window would update only the later one.
        if (!field || !names.insert(field->name).second)
            return std::nullopt;
        description.fields.push_back(std::move(*field));
    }
    // The setters of InMaintenanceWindow use their label pointers without a null check; this test
    // is what guarantees that both get set.
    if (!names.contains(kTimeTextFieldName) || !names.contains(kStatusTextFieldName))
        return std::nullopt;
    return description;
}

// The label belongs to `parent` through Qt's object tree, so callers must not delete it.
QLabel* makeLabel(const FieldDescription& field, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromStdString(field.name));
    // The status line carries names that come from elsewhere (an update's, a script's): never markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(field.text));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // The label's current font is copied, changed and set back, so whatever the description leaves
    // open keeps its default. The palette below is handled the same way.
    QFont font = label->font();
    if (field.fontSize)
        font.setPointSizeF(*field.fontSize);
    font.setBold(field.bold);
    label->setFont(font);
    if (field.textColor) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *field.textColor);
        label->setPalette(palette);
    }
    return label;
}

class InMaintenanceWindow final : public LockOutWindow {
public:
    explicit InMaintenanceWindow(const WindowDescription& description)
        : m_window(std::make_unique<com_tessaril_SimpleWindow>(QSize(description.width, description.height), description.styleMask))
        , m_width(description.width)
        , m_height(description.height)
        , m_fullWidth(description.fullWidth)
    {
        m_window->setObjectName("InMaintenanceWindow");
        if (description.backgroundColor) {
            QPalette palette = m_window->palette();
            palette.setColor(QPalette::Window, *description.backgroundColor);
            m_window->setPalette(palette);
            m_window->setAutoFillBackground(true);
        }
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(48, 24, 48, 24);
        layout->setSpacing(12);
        // This stretch and the equal one after the loop share the spare height, which keeps the
        // lines together in the middle.
        layout->addStretch(1);
        for (const FieldDescription& field : description.fields) {
            QLabel* label = makeLabel(field, m_window.get());
            layout->addWidget(label);
            // A line with any other name, such as a title, keeps the text of the description for
            // good.
            if (field.name == kTimeTextFieldName)
                m_time = label;
            else if (field.name == kStatusTextFieldName)
                m_status = label;
        }
        layout->addStretch(1);
    }

    void setTimeText(const std::string& text) override { m_time->setText(QString::fromStdString(text)); }
    void setStatusText(const std::string& text) override { m_status->setText(QString::fromStdString(text)); }

    void show() override
    {
        if (m_closed)
            return;
        // Done on each show, so a screen that changed while the window was hidden is taken into
        // account. Without a primary screen the window keeps its present size and place.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->geometry();
            // A described 400 x 200 on a 1920 x 1080 screen at (0, 0) lands at left 760, top 440.
            // Cutting the size to the screen keeps these offsets from going negative.
            const int width = m_fullWidth ? area.width() : std::min(m_width, area.width());
            const int height = std::min(m_height, area.height());
            m_window->setFixedSize(width, height);
            m_window->move(area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2);
        }
        // Showing comes first, since only a visible window can become the active one.
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }

    // hide() sends no close event, so the widget's refusal to close does not apply and m_closed
    // stays false.
    void orderOut() override { m_window->hide(); }

    void close() override
    {
        // The widget is hidden, not deleted: m_window owns it until this object is destroyed, so
        // the label setters still work after close().
        m_closed = true;
        m_window->closeForGood();
    }

private:
    std::unique_ptr<com_tessaril_SimpleWindow> m_window;
    // Both labels are children of m_window, which deletes them.
    QLabel* m_time = nullptr;
    QLabel* m_status = nullptr;
    int m_width;
    int m_height;
    bool m_fullWidth;
    bool m_closed = false;
};

} // namespace

std::unique_ptr<LockOutWindow> loadInMaintenanceWindow(const Bundle& bundle)
{
    // Widgets exist only in a widget application and on its main thread; anywhere else the window
    // cannot be made, which the caller treats like a missing resource.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The cast also gives null for a plain QCoreApplication, and null must be ruled out before
    // thread() is called.
    if (!application || QThread::currentThread() != application->thread())
        return nullptr;
    const auto path = bundle.pathForResource(kInMaintenanceWindowResource, "plist");
    if (!path)
        return nullptr;
    auto root = readPropertyListFile(*path);
    if (!root)
        return nullptr;
    const auto description = parseDescription(*root);
    if (!description)
        return nullptr;
    return std::make_unique<InMaintenanceWindow>(*description);
}

} // namespace qsx::securityplugin
