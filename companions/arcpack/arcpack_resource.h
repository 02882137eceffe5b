// arcpack_resource.h - identifiers of the library's dialog and controls.
#pragma once

#define IDD_ARC_PROGRESS 101

#define IDC_ARC_PHASE 1001
#define IDC_ARC_NAME 1002
#define IDC_ARC_BAR 1003
