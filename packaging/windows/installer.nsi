; The Windows installer, Dosarin-Setup-<version>.exe, made by scripts/package-windows with
; Debian's NSIS. A per-user installation without elevation:
;   - dosarin.exe and the uninstaller in %LOCALAPPDATA%\Programs\Dosarin;
;   - a Start-menu shortcut "Dosarin" with the program's icon;
;   - the current user's Uninstall entry (name, version, publisher, icon, uninstaller);
;   - start at login: the value "Dosarin" under the current user's Run key, holding the
;     installed program's path in quotes, unless the person turned start at login off in
;     Settings (then the data directory holds "start-at-login-off", and the choice stays).
; Installing over an installation (an upgrade) first asks a running Dosarin to quit and
; waits for it, then replaces the program; the data directory (%USERPROFILE%\.dosarin, the
; pharmacy's records) is never touched. Uninstalling asks a running Dosarin to quit, removes
; the program, the shortcut, the Uninstall entry and the start-at-login value, and keeps the
; data directory unless "Also remove this computer's Dosarin data" is ticked; the silent
; uninstall (/S) never removes it.
;
; makensis -DVERSION=1.0.0 -DPROGRAM=<dosarin.exe> -DICON=<.ico> -DOUTFILE=<installer> installer.nsi

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Dosarin"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The running program's control window and its "Quit" command (src/shell/desktop_windows.h).
!define CONTROL_WINDOW_CLASS "com.dosarin.Dosarin.Control"
!define INSTANCE_MUTEX "Local\com.dosarin.Dosarin.Running"
!define QUIT_COMMAND 2

Name "Dosarin"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Dosarin"
BrandingText "Dosarin ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "dosarin"
VIAddVersionKey /LANG=1033 "CompanyName" "dosarin"
VIAddVersionKey /LANG=1033 "FileDescription" "Dosarin installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 Dosarin"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\dosarin.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Open Dosarin"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.dataPage un.dataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var removeData
Var removeDataBox

; Asks a running Dosarin to quit through its "Quit" command (it shuts down cleanly, as from
; its icon's menu) and waits up to 30 s for the process to be gone (its mutex with it).
!macro QuitRunningDosarin un
Function ${un}quitRunningDosarin
    FindWindow $0 "${CONTROL_WINDOW_CLASS}"
    ${If} $0 = 0
        Return
    ${EndIf}
    DetailPrint "Asking the running Dosarin to quit"
    SendMessage $0 ${WM_COMMAND} ${QUIT_COMMAND} 0 /TIMEOUT=5000
    StrCpy $1 0
    ${Do}
        Sleep 250
        IntOp $1 $1 + 1
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r2'
        ${If} $2 = 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r2)'
    ${LoopUntil} $1 >= 120
FunctionEnd
!macroend
!insertmacro QuitRunningDosarin ""
!insertmacro QuitRunningDosarin "un."

Function .onInit
    SetShellVarContext current
FunctionEnd

Section "Dosarin"
    SetShellVarContext current
    Call quitRunningDosarin
    SetOutPath "$INSTDIR"
    File "/oname=dosarin.exe" "${PROGRAM}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\Dosarin.lnk" "$INSTDIR\dosarin.exe" "" "$INSTDIR\dosarin.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Dosarin"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "dosarin"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\dosarin.exe",0'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    ${IfNot} ${FileExists} "$PROFILE\.dosarin\start-at-login-off"
        WriteRegStr HKCU "${RUN_KEY}" "Dosarin" '"$INSTDIR\dosarin.exe"'
    ${EndIf}
SectionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Function un.dataPage
    !insertmacro MUI_HEADER_TEXT "Remove Dosarin" "Dosarin will be removed from this computer."
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 36u "The pharmacy's records on this computer, in $PROFILE\.dosarin, are kept: Dosarin finds them again when it is installed again."
    Pop $0
    ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove this computer's Dosarin data"
    Pop $removeDataBox
    ${NSD_CreateLabel} 12u 60u -12u 24u "Records that were not uploaded to the pharmacy's cloud service are then lost for good."
    Pop $0
    GetDlgItem $0 $HWNDPARENT 1
    SendMessage $0 ${WM_SETTEXT} 0 "STR:&Uninstall"
    nsDialogs::Show
FunctionEnd

Function un.dataPageLeave
    ${NSD_GetState} $removeDataBox $removeData
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.quitRunningDosarin
    Delete "$INSTDIR\dosarin.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Dosarin.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegValue HKCU "${RUN_KEY}" "Dosarin"
    ; Only what a person ticked: the silent uninstall never shows the page, so never removes it.
    ${If} $removeData == ${BST_CHECKED}
        RMDir /r "$PROFILE\.dosarin"
    ${EndIf}
SectionEnd
