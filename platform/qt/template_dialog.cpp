/*
 * Turns a dialog template into Qt widgets at fixed pixel positions and routes button clicks by
 * control number. The constructor sets the font, measures it and builds the controls, in that
 * order, because each step uses the one before. Build enters the widgets in a map by number, and
 * the text, enable and typed lookup methods go through that map. OnInitDialog waits for DoModal or
 * Create, since a virtual call from the constructor would not reach a subclass. A click goes
 * through the virtual OnCommand, which closes the dialog for numbers 1 and 2.
 */
#include "platform/qt/template_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStylePainter>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "platform/qt/app_icon.h"

namespace platform {

namespace {

// A push button as the template asks for it. Return presses the button that has
// the focus (auto-default); a button with the default style that is not the
// dialog's default still shows the default look, and a static edge is drawn as
// a sunken border around it.
class TemplateButton : public QPushButton {
public:
    // Both flags affect only the drawing and the two properties; whether Return presses the button
    // is set apart from them, with setDefault and setAutoDefault.
    TemplateButton(const QString& text, QWidget* parent, bool defaultLook, bool staticEdge)
        : QPushButton(text, parent), m_defaultLook(defaultLook), m_staticEdge(staticEdge) {
        // Readable by tests and accessibility tools.
        setProperty("defaultLook", defaultLook);
        setProperty("staticEdge", staticEdge);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // Added to the style option for this paint only, so the button looks like the default one
        // without becoming it.
        if (m_defaultLook) option.features |= QStyleOptionButton::DefaultButton;
        if (m_staticEdge) {
            QStyleOptionFrame frame;
            frame.initFrom(this);
            frame.rect = rect();
            frame.state |= QStyle::State_Sunken;
            frame.lineWidth = 1;
            frame.midLineWidth = 0;
            painter.drawPrimitive(QStyle::PE_Frame, frame);
            // The frame fills the whole widget and the button is drawn one pixel inside it on each
            // side: 75 x 23 leaves 73 x 21.
            option.rect = rect().adjusted(1, 1, -1, -1);
        }
        painter.drawControl(QStyle::CE_PushButton, option);
    }

private:
    bool m_defaultLook;
    bool m_staticEdge;
};

// A read-only multi-line field that keeps the Return key (it does not reach the
// dialog's default button).
class ReturnKeepingEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            // An accepted key event stops here. Left ignored, it would go on to the parent, and
            // QDialog would press its default button. Key_Enter is the key on the numeric pad.
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

// Adding half the denominator rounds to the nearest whole number, halves upwards, for values that
// are not negative: 7 * 6 / 4 is 10.5, and (42 + 2) / 4 gives 11.
int MulDiv(int value, int numerator, int denominator) {
    return (value * numerator + denominator / 2) / denominator;
}
}  // namespace

// Only a reference to the template is kept, and Initialize reads it again later, so the template
// must outlive the dialog.
TemplateDialog::TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(dialogTemplate) {
    // Caption, system menu (close), modal frame; no minimise, maximise or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont(dialogTemplate));
    m_baseUnits = BaseUnits(font());
    setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    Build();
}

QFont TemplateDialog::DialogFont(const DialogTemplate& dialogTemplate) {
    QFont font = QApplication::font();
    QStringList families;
    // The order is the preference: the template's family, then the fallback. With neither
    // installed the application's own family stays, but the point size still comes from the
    // template.
    for (const char* family : {dialogTemplate.fontFamily, "IPAGothic"}) {
        if (QFontDatabase::hasFamily(QString::fromUtf8(family))) families << QString::fromUtf8(family);
    }
    if (!families.isEmpty()) {
        font.setFamilies(families);
    }
    font.setPointSize(dialogTemplate.fontPointSize);
    return font;
}

QSize TemplateDialog::BaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the 52 Latin letters, rounded, as the window system counts it.
    const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average width, so adding 1 and halving rounds it: a total of
    // 390 gives 15, then 16 / 2 = 8, for an average of 7.5.
    return QSize((width / 26 + 1) / 2, metrics.height());
}

// Four horizontal units make one base width and eight vertical units one base height. With base
// units of 8 x 16, a control of 50 x 14 units becomes 100 x 28 pixels.
QRect TemplateDialog::ToPixels(int x, int y, int w, int h) const {
    const int cx = m_baseUnits.width();
    const int cy = m_baseUnits.height();
    return QRect(MulDiv(x, cx, 4), MulDiv(y, cy, 8), MulDiv(w, cx, 4), MulDiv(h, cy, 8));
}

void TemplateDialog::Build() {
    // The controls get absolute positions and no layout moves them, so the dialog must not be
    // resized.
    setFixedSize(ToPixels(0, 0, m_template.w, m_template.h).size());
    QWidget* previous = nullptr;
    for (const ControlTemplate& control : m_template.controls) {
        QWidget* widget = MakeControl(control);
        if (control.kind == ControlKind::DropDownList) {
            // The drop-down part is not counted in the height of the closed list.
            QRect r = ToPixels(control.x, control.y, control.w, 12);
            widget->setGeometry(r);
        } else {
            widget->setGeometry(ToPixels(control.x, control.y, control.w, control.h));
        }
        // An explicit hide lasts: showing the dialog later does not bring the control up.
        if ((control.styles & style::kHidden) != 0) widget->setVisible(false);
        // Controls with a negative number cannot be looked up afterwards. If a number occurs
        // twice, the later control replaces the earlier one in the map.
        if (control.id >= 0) m_controls.insert(control.id, widget);
        // The tab order follows the template. Widgets that take no focus, such as labels, are
        // passed over, so a field, a label and a button link the field directly to the button.
        if (previous != nullptr && widget->focusPolicy() != Qt::NoFocus) QWidget::setTabOrder(previous, widget);
        if (widget->focusPolicy() != Qt::NoFocus) previous = widget;
    }
}

// Each widget is created as a child of the dialog, which deletes it; the map and the callers hold
// plain pointers.
QWidget* TemplateDialog::MakeControl(const ControlTemplate& control) {
    const QString text = QString::fromUtf8(control.text);
    switch (control.kind) {
        case ControlKind::PushButton: {
            // A dialog has one default button: the first that asks for it. Later
            // ones (the Rescan button) carry the style only for its look.
            const bool defaultStyle = (control.styles & style::kDefaultButton) != 0;
            // m_hasDefaultButton must be read here, before it is set below. Of two buttons with
            // the style, the first finds it false and becomes the real default; the second finds
            // it true and gets only the look.
            auto* button = new TemplateButton(text, this, defaultStyle && m_hasDefaultButton,
                                              (control.styles & style::kStaticEdge) != 0);
            // Return presses the button that has the focus, else the default one.
            button->setAutoDefault(true);
            if (defaultStyle && !m_hasDefaultButton) {
                button->setDefault(true);
                m_hasDefaultButton = true;
            }
            const int id = control.id;
            // The number is captured by value, so the handler does not depend on `control`. The
            // virtual call is resolved at the click, when a subclass's OnCommand is in place.
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
            return button;
        }
        case ControlKind::DropDownList: {
            auto* list = new QComboBox(this);
            list->setEditable(false);
            return list;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            return bar;
        }
        case ControlKind::Edit: {
            if ((control.styles & style::kMultiline) != 0) {
                QPlainTextEdit* edit = nullptr;
                if ((control.styles & style::kWantReturn) != 0) {
                    edit = new ReturnKeepingEdit(text, this);
                    // SetControlEnabled moves the focus to this field when the focused control is
                    // disabled.
                    if (m_returnKeeper == nullptr) m_returnKeeper = edit;
                } else {
                    edit = new QPlainTextEdit(text, this);
                }
                edit->setReadOnly((control.styles & style::kReadOnly) != 0);
                edit->setFrameStyle(QFrame::NoFrame);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
                edit->document()->setDocumentMargin(0);
                edit->setBackgroundRole(QPalette::Window);
                edit->viewport()->setAutoFillBackground(false);
                return edit;
            }
            auto* edit = new QLineEdit(text, this);
            edit->setReadOnly((control.styles & style::kReadOnly) != 0);
            edit->setFrame((control.styles & style::kNoBorder) == 0);
            edit->setTextMargins(0, 0, 0, 0);
            QPalette palette = edit->palette();
            // The field takes the window's colour, so it blends into the dialog like a label while
            // its text can still be selected.
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
            edit->setPalette(palette);
            return edit;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(this);
            label->setPixmap(AppIcon().pixmap(32, 32));
            return label;
        }
        case ControlKind::Static:
        default:
            return new QLabel(text, this);
    }
}

// These lookups give null both for an unknown number and for a control of another kind, so callers
// must check the result.
QPushButton* TemplateDialog::Button(int id) const { return qobject_cast<QPushButton*>(Control(id)); }
QComboBox* TemplateDialog::List(int id) const { return qobject_cast<QComboBox*>(Control(id)); }
QProgressBar* TemplateDialog::Progress(int id) const { return qobject_cast<QProgressBar*>(Control(id)); }

void TemplateDialog::SetControlText(int id, const QString& text) {
    QWidget* widget = Control(id);
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(text);
        // Setting the text leaves the cursor at its end; moving it back shows the start of a text
        // too long for the field.
        line->setCursorPosition(0);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        QString lines = text;
        // ControlText therefore returns "\n" from such a field even when "\r\n" was set. An
        // unknown number, a list or a progress bar matches no branch and is left alone.
        lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        plain->setPlainText(lines);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(text);
    }
}

void TemplateDialog::SetControlEnabled(int id, bool enable) {
    QWidget* widget = Control(id);
    if (widget == nullptr) return;
    // The focus has to move before the control is disabled, because Qt passes the focus of a
    // disabled widget on to the next one in the tab order.
    if (!enable && widget->hasFocus()) {
        if (m_returnKeeper != nullptr && m_returnKeeper->isEnabled()) {
            m_returnKeeper->setFocus(Qt::OtherFocusReason);
        } else {
            widget->clearFocus();
        }
    }
    widget->setEnabled(enable);
}

QString TemplateDialog::ControlText(int id) const {
    QWidget* widget = Control(id);
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return plain->toPlainText();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    return {};
}

void TemplateDialog::OnCommand(int id) {
    if (id == 1) accept();
    if (id == 2) reject();
}

int TemplateDialog::DoModal() {
    Initialize();
    return exec();  // shows the dialog as a modal window
}

void TemplateDialog::Create() {
    Initialize();
    show();
}

void TemplateDialog::Initialize() {
    if (!m_initialized) {
        // Set before the call, so that an OnInitDialog that gets back here does not run a second
        // time.
        m_initialized = true;
        // A subclass returns false when it has set the focus itself; the search below is then
        // skipped.
        if (OnInitDialog() && !m_controls.isEmpty()) {
            // The first control that takes the focus gets it.
            for (const ControlTemplate& control : m_template.controls) {
                QWidget* widget = Control(control.id);
                // isVisibleTo asks whether the control would show along with the dialog. The
                // dialog is normally still hidden here, so isVisible would reject every control.
                if (widget != nullptr && widget->isVisibleTo(this) && widget->focusPolicy() != Qt::NoFocus) {
                    widget->setFocus();
                    break;
                }
            }
        }
    }
}

}  // namespace platform
