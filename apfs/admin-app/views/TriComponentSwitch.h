#pragma once
// The application's two-position FREEZE/THAW switch: a pill-shaped track holding a round knob with a
// label on each side of it. The labels ride with the knob, so the free part of the track reads
// "FREEZE" in state 1 (knob on the right) and "THAW" in state 0.
//
// The switch draws and tracks the pointer on its own:
//   - a press slides the knob to the pointer, a drag moves it with the pointer (both clamped to the
//     track), a release decides the state by the half of the switch it happens in: the state changes
//     at once, the knob snaps, and the action runs once the knob is there, only if the state changed;
//   - performClick() (the keyboard's way) animates to the other position first, then sets the state
//     and always runs the action;
//   - setState() moves the knob without animation and runs no action.
// A disabled switch ignores the pointer and performClick(); setState() still works. Its size is fixed
// at creation: the labels' width is computed from it once.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QPropertyAnimation;

namespace qsx::app {

// The white round knob with its shadow.
class KnobView final : public QWidget {
    Q_OBJECT
public:
    explicit KnobView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TriComponentSwitch final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qint64 state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(qreal knobPosition READ knobPosition WRITE setKnobPosition)

public:
    static constexpr int kAnimationMilliseconds = 400;

    explicit TriComponentSwitch(QSize size = QSize(96, 24), QWidget* parent = nullptr);

    std::int64_t state() const { return m_state; }
    void setState(std::int64_t state);

    // The target-action: runs with the switch when the rules above say so; none set: nothing runs.
    void setAction(std::function<void(TriComponentSwitch&)> action) { m_action = std::move(action); }

    // Moves the knob to the position of `state` in 0.4 s, then runs `completion` (may be empty). The
    // state, the track colour and the action are left alone: the caller sets the state afterwards.
    void animateKnobToState(std::int64_t state, std::function<void()> completion = {});
    void performClick();

    // Whether a click's action is still to run: the knob is sliding to the state the click chose.
    bool clickPending() const { return m_pendingClick.has_value(); }
    // A switch drawn in place of `other` (its row was redrawn) takes over the click `other` has under
    // way, if any: it shows the chosen state with the knob where it was, slides it on, and runs its own
    // action at the end as `other` would have; `other` runs nothing. Without a click, nothing changes.
    void takeOverClick(TriComponentSwitch& other);

    KnobView* knobView() const { return m_knob; }
    QLabel* leftLabel() const { return m_leftLabel; }
    QLabel* rightLabel() const { return m_rightLabel; }

    // The knob's leading edge, in the switch's coordinates.
    qreal knobPosition() const { return m_knobPosition; }
    void setKnobPosition(qreal x);
    // Where the knob rests for `state`, from the current sizes.
    qreal knobPositionForState(std::int64_t state) const;

    QSize sizeHint() const override { return m_creationSize; }

signals:
    void stateChanged(qint64 state);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    qreal clampedKnobPosition(qreal pointerX) const;
    // Stops a running knob animation and hands back its completion (empty when none).
    std::function<void()> stopKnobAnimation();
    // The same, running the completion at once, as an animation that ends early does.
    void finishKnobAnimation();
    void invokeTargetAction();
    // Slides the knob to the click's state and then runs what a click runs at its end.
    void finishClick(std::int64_t state, bool setsState, bool acts);

    QSize m_creationSize;
    std::int64_t m_state = 0;
    qreal m_knobPosition = 1.0;
    KnobView* m_knob = nullptr;
    QLabel* m_leftLabel = nullptr;
    QLabel* m_rightLabel = nullptr;
    QPointer<QPropertyAnimation> m_animation;
    std::function<void()> m_animationCompletion;
    std::function<void(TriComponentSwitch&)> m_action;
    // The click under way: the state it chose, whether its end sets that state (performClick) and
    // whether the action runs then.
    struct PendingClick {
        std::int64_t state = 0;
        bool setsState = false;
        bool acts = false;
    };
    std::optional<PendingClick> m_pendingClick;
};

} // namespace qsx::app
