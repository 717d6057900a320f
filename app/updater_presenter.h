#pragma once
#include <functional>
#include <memory>

#include "app/device_discovery.h"
#include "app/operation_presenter.h"
#include "app/scan_verdict.h"
#include "app/updater_view.h"
#include "engine/updater_core.h"

namespace midi {
class MidiService;
}

// The main dialog's decisions, whatever draws it: the scan and what it shows
// (one device, several, none, and why none can be used), the port-list rule,
// the buttons, and the close. It owns the core and shows each operation through
// its OperationPresenter. The Qt and the native dialog hand it their handlers;
// it reaches the controls through UpdaterView.
class UpdaterPresenter {
public:
    UpdaterPresenter(midi::MidiService& service, int instance, UpdaterView& view, CodePage codePage = CodePage::Utf8);
    // Keeps the core when a worker has not ended (see OnDestroy).
    ~UpdaterPresenter();
    UpdaterPresenter(const UpdaterPresenter&) = delete;
    UpdaterPresenter& operator=(const UpdaterPresenter&) = delete;

    // Asked when a scan finds no device: what keeps the MIDI system from
    // showing one (closed to this user, no client free), which the status
    // field then says.
    void SetMidiProblemCheck(MidiProblemCheck check) { m_midiProblem = std::move(check); }

    // --- the dialog's handlers (dialog thread)
    // Its part of the dialog's initialisation: the scan, the port-list rule, the
    // receiver thread, the progress bar's range 0..100.
    void OnInitDialog();
    // "Execute", "Rescan Device", "Version Check". A button that is disabled
    // starts nothing, also where the toolkit sends its command (the native
    // dialog manager sends Execute's for Return while it is disabled).
    void OnCommand(int controlId);
    void OnExecute();
    void OnVersionCheck();
    void OnRescanDevice();
    // The window goes (first thing when it closes): nothing more is shown.
    void OnClosing();
    // The window is destroyed, once: the core closes (receiver stopped, ports
    // closed, a waiting worker woken for good), the receiver is joined, and the
    // calls a worker still hands over are served, at most 30 s, until it ends.
    void OnDestroy();

    UpdaterCore& Core() { return *m_core; }
    OperationPresenter& Operations() { return m_operations; }

private:
    void ScanDevices();
    void ApplyPortListRule();
    // Why the device that was found cannot be used, or why none was: in the
    // status field, with the longer text as its tooltip.
    void ShowScanReason();

    UpdaterView& m_view;
    const int m_instance;
    const CodePage m_codePage;
    MidiProblemCheck m_midiProblem;
    ScanVerdict::Kind m_lastScan = ScanVerdict::Kind::NoDevice;
    bool m_destroyed = false;
    OperationPresenter m_operations;  // before the core, which reports to it
    std::unique_ptr<UpdaterCore> m_core;
};
