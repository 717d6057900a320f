#pragma once
#include <cstdint>

// The About box, from template 100 of the executable's resources. Modal, with
// no parent; "OK" (or Escape) ends it.
class CAboutDlg {
public:
    intptr_t DoModal();
};
