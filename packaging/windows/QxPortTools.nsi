; The Windows installer: both programs for every user of the computer in "Program Files\QxPORT Tools", a Start-menu
; entry and an entry in Add/Remove Programs whose uninstaller removes them again. scripts/package-windows builds it
; with makensis from the folder it also zips, and gives it:
;   VERSION       the release as users see it (3.6)     VERSION4   the same as four numbers (3.6.0.0)
;   COPYRIGHT     the copyright line of the notice      FOLDER     the folder of the zip, with every file to install
;   ICON          resources/appIcon.ico                 OUTFILE    where the installer goes
;
; A 64-bit installer, as the programs are: it writes the registry's 64-bit view and $PROGRAMFILES64 is
; "Program Files". Nothing in it is the answer of Escape or Return that overwrites a file of the user's: it writes
; only the files named in QxFiles below, and the uninstaller removes only those, its shortcut and its registry key.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID /FINAL lzma

!include "MUI2.nsh"

!define PRODUCT "QxPORT Tools"
!define PUBLISHER "Vexlo Pro"
!define WINDOW_EXE "QxPORT Tools.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

; Every file the installer puts into $INSTDIR but the uninstaller: the one list both directions read.
!macro QxFiles action
    !insertmacro ${action} "${WINDOW_EXE}"
    !insertmacro ${action} "qxport.exe"
    !insertmacro ${action} "README.txt"
    !insertmacro ${action} "COPYING.txt"
    !insertmacro ${action} "copyright.txt"
    !insertmacro ${action} "changelog.txt"
!macroend
!macro QxInstallFile name
    File "${FOLDER}\${name}"
!macroend
!macro QxRemoveFile name
    Delete "$INSTDIR\${name}"
!macroend

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update goes where the last installation went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!insertmacro MUI_PAGE_WELCOME
; The GPL asks for no acceptance: the page shows it, and Next goes on.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "${PRODUCT} is free software: you may use it without accepting this licence, which sets the terms for copying and changing it."
!insertmacro MUI_PAGE_LICENSE "${FOLDER}\COPYING.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION RunAsTheUser
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright ${COPYRIGHT}"

Function .onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

Function un.onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

; The installer runs as administrator; the window it offers to start runs as the user who logged in, through the
; shell, so that what it saves belongs to that user.
Function RunAsTheUser
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${WINDOW_EXE}"'
FunctionEnd

Section "-${PRODUCT}" SectionMain
    SetOutPath "$INSTDIR"
    !insertmacro QxFiles QxInstallFile
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${WINDOW_EXE}" "" "$INSTDIR\${WINDOW_EXE}" 0 \
        SW_SHOWNORMAL "" "Edit the MIDI routing and filters of a QxPORT USB MIDI interface and upgrade its firmware"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${WINDOW_EXE},0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; In KiB, as Add/Remove Programs reads it: the installed files as makensis counted them.
    SectionGetSize ${SectionMain} $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only what the installer put there: a folder the user chose that holds files of the user's own keeps them, and the
; settings under %APPDATA%\QxPORT Tools are the user's, never touched.
Section "Uninstall"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    !insertmacro QxFiles QxRemoveFile
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
