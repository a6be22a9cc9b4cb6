#include "apfs/admin-app/views/TriComponentSwitch.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"

#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>

namespace qsx::app {

namespace {

constexpr qreal kInset = 1.0;    // the knob's distance from the track's edges
constexpr qreal kLabelGap = 1.0; // between a label and the knob

} // namespace

KnobView::KnobView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("knobView");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 128));
    shadow->setBlurRadius(1.0);
    shadow->setOffset(1.0, 2.0); // below and to the right, as light from above casts it
    setGraphicsEffect(shadow);
}

void KnobView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

TriComponentSwitch::TriComponentSwitch(QSize size, QWidget* parent)
    : QWidget(parent)
    , m_creationSize(size)
{
    setFixedSize(size);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);

    const int knobSide = size.height() - 2 * static_cast<int>(kInset);
    m_knob = new KnobView(this);
    m_knob->resize(knobSide, knobSide);

    // Each label fills the track exactly between the knob and the far edge:
    // inset + knob + gap + label + inset = width.
    const int labelWidth = size.width() - (knobSide + 3);
    auto makeLabel = [&](const char* name, const char* key) {
        auto* label = new QLabel(QString::fromStdString(localized(key)), this);
        label->setObjectName(name);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        // The small system size.
        font.setPointSizeF(std::max<qreal>(font.pointSizeF() * 0.85, 8.0));
        label->setFont(font);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(palette);
        // A label takes its parent's text role unless given its own: in a table's cell that is the
        // cell text's colour, not the white set here.
        label->setForegroundRole(QPalette::WindowText);
        label->resize(labelWidth, knobSide);
        return label;
    };
    m_leftLabel = makeLabel("leftLabel", "FREEZE");
    m_rightLabel = makeLabel("rightLabel", "THAW");
    // Above the labels, as the knob is added first and the labels never overlap it.
    m_knob->raise();

    setKnobPosition(knobPositionForState(m_state));
}

qreal TriComponentSwitch::knobPositionForState(std::int64_t state) const
{
    if (state == 1)
        return width() - m_knob->width() - kInset;
    return kInset;
}

void TriComponentSwitch::setKnobPosition(qreal x)
{
    m_knobPosition = x;
    const int left = qRound(x);
    const int top = static_cast<int>(kInset);
    m_knob->move(left, top);
    m_leftLabel->move(left - static_cast<int>(kLabelGap) - m_leftLabel->width(), top);
    m_rightLabel->move(left + m_knob->width() + static_cast<int>(kLabelGap), top);
}

void TriComponentSwitch::setState(std::int64_t state)
{
    if (state == m_state)
        return;
    m_state = state;
    // A knob animation still running ends here; its completion runs after this change, as it would
    // have when the animation ended.
    auto pending = stopKnobAnimation();
    setKnobPosition(knobPositionForState(state));
    update();
    emit stateChanged(state);
    if (pending)
        pending();
}

std::function<void()> TriComponentSwitch::stopKnobAnimation()
{
    if (m_animation) {
        QPropertyAnimation* running = m_animation;
        m_animation = nullptr;
        running->disconnect(this);
        running->stop();
        running->deleteLater();
    }
    return std::exchange(m_animationCompletion, {});
}

void TriComponentSwitch::finishKnobAnimation()
{
    if (auto completion = stopKnobAnimation())
        completion();
}

void TriComponentSwitch::animateKnobToState(std::int64_t state, std::function<void()> completion)
{
    finishKnobAnimation();
    auto* animation = new QPropertyAnimation(this, "knobPosition", this);
    animation->setDuration(kAnimationMilliseconds);
    animation->setStartValue(m_knobPosition);
    animation->setEndValue(knobPositionForState(state));
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    m_animation = animation;
    m_animationCompletion = std::move(completion);
    connect(animation, &QPropertyAnimation::finished, this, [this, animation] {
        if (m_animation != animation)
            return;
        m_animation = nullptr;
        animation->deleteLater();
        if (auto done = std::exchange(m_animationCompletion, {}))
            done();
    });
    animation->start();
}

void TriComponentSwitch::performClick()
{
    if (!isEnabled())
        return;
    finishClick(m_state == 1 ? 0 : 1, true, true);
}

void TriComponentSwitch::finishClick(std::int64_t state, bool setsState, bool acts)
{
    QPointer<TriComponentSwitch> self(this);
    animateKnobToState(state, [self, state, setsState, acts] {
        if (!self)
            return;
        self->m_pendingClick.reset();
        if (setsState)
            self->setState(state);
        if (acts)
            self->invokeTargetAction();
    });
    // After the animation has started: finishing an earlier one may have ended an earlier click.
    m_pendingClick = PendingClick { state, setsState, acts };
}

void TriComponentSwitch::takeOverClick(TriComponentSwitch& other)
{
    if (!other.m_pendingClick)
        return;
    const PendingClick click = *std::exchange(other.m_pendingClick, std::nullopt);
    // The other switch's slide ends here without its completion: this one finishes the click.
    (void)other.stopKnobAnimation();
    finishKnobAnimation();
    setState(other.m_state);
    setKnobPosition(other.m_knobPosition);
    finishClick(click.state, click.setsState, click.acts);
}

void TriComponentSwitch::invokeTargetAction()
{
    if (m_action)
        m_action(*this);
}

qreal TriComponentSwitch::clampedKnobPosition(qreal pointerX) const
{
    qreal x = pointerX - m_knob->width() / 2.0;
    x = std::min(x, width() - m_knob->width() - kInset);
    x = std::max(x, kInset);
    return x;
}

void TriComponentSwitch::mousePressEvent(QMouseEvent* event)
{
    if (!isEnabled() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    finishKnobAnimation();
    auto* animation = new QPropertyAnimation(this, "knobPosition", this);
    animation->setDuration(kAnimationMilliseconds);
    animation->setStartValue(m_knobPosition);
    animation->setEndValue(clampedKnobPosition(event->position().x()));
    m_animation = animation;
    connect(animation, &QPropertyAnimation::finished, this, [this, animation] {
        if (m_animation == animation)
            m_animation = nullptr;
        animation->deleteLater();
    });
    animation->start();
}

void TriComponentSwitch::mouseMoveEvent(QMouseEvent* event)
{
    if (!isEnabled() || !(event->buttons() & Qt::LeftButton))
        return;
    // The knob follows the pointer: the press's slide must not pull it back.
    finishKnobAnimation();
    setKnobPosition(clampedKnobPosition(event->position().x()));
}

void TriComponentSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    if (!isEnabled() || event->button() != Qt::LeftButton)
        return;
    const std::int64_t old = m_state;
    const std::int64_t now = event->position().x() >= width() / 2.0 ? 1 : 0;
    m_state = now;
    if (now != old)
        emit stateChanged(now);
    update();
    finishClick(now, false, now != old);
}

void TriComponentSwitch::keyPressEvent(QKeyEvent* event)
{
    // Keyboard focus reaches the switch only by Tab; Space works it as a click does.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        performClick();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TriComponentSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal radius = height() / 2.0;
    const QRectF track(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_state == 1 ? namedColor("onStateColor", QColor(0x2f, 0x7d, 0xd1))
                                  : namedColor("offStateColor", QColor(0xe0, 0x8a, 0x1e)));
    painter.drawRoundedRect(track, radius, radius);
    if (hasFocus()) {
        QPen ring(palette().color(QPalette::Highlight), 2.0);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

} // namespace qsx::app
