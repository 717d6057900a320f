#pragma once
#include <QDialog>
#include <QFont>
#include <QList>
#include <QMap>
#include <QSize>

#include "res/dialog_templates.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace platform {

// A modal dialog built from a dialog template: controls by number, positions in
// dialog units converted with the font's base units (x * cx / 4, y * cy / 8), a
// command handler by control number. Command 1 is OK and 2 is Cancel unless a
// subclass takes them.
class TemplateDialog : public QDialog {
    Q_OBJECT
public:
    explicit TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);

    // Runs OnInitDialog once, then the dialog modally; returns the result.
    int DoModal();
    // Runs OnInitDialog once and shows the dialog without a modal loop (tests).
    void Create();

    QWidget* Control(int id) const { return m_controls.value(id, nullptr); }
    QPushButton* Button(int id) const;
    QComboBox* List(int id) const;
    QProgressBar* Progress(int id) const;
    // The text of an edit or static control; "\r\n" is a line break.
    void SetControlText(int id, const QString& text);
    QString ControlText(int id) const;
    // Enables or disables a control. A control that loses its focus by being
    // disabled hands it to a field that keeps the Return key, never to the next
    // button: a second Return must not press whatever comes next (say "Exit").
    void SetControlEnabled(int id, bool enable);

    // The template's font, falling back where it is not installed.
    static QFont DialogFont(const DialogTemplate& dialogTemplate);
    // Horizontal and vertical base units of a font.
    static QSize BaseUnits(const QFont& font);
    QRect ToPixels(int x, int y, int w, int h) const;
    // The width a window manager's title bar needs to show `caption` whole.
    static int CaptionWidth(const QString& caption);

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnCommand(int id);
    void changeEvent(QEvent* event) override;

private:
    void Build();
    // Widens the dialog (every horizontal position and width alike) where the
    // template's width would cut its caption off in the title bar.
    void FitCaption();
    void Layout();
    void Initialize();  // OnInitDialog, once
    QWidget* MakeControl(const ControlTemplate& control);

    const DialogTemplate& m_template;
    QSize m_baseUnits;
    double m_widthScale = 1.0;  // >= 1: how much FitCaption widened the dialog
    struct Placed {
        QWidget* widget;
        const ControlTemplate* control;
    };
    QList<Placed> m_placed;
    QMap<int, QWidget*> m_controls;
    bool m_initialized = false;
    bool m_hasDefaultButton = false;
    QWidget* m_returnKeeper = nullptr;  // the first field that keeps the Return key
};

}  // namespace platform
