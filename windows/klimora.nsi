; Klimora's per-user installer (makensis, scripts/windows.sh). Installs into
; %LOCALAPPDATA%\Programs\Klimora without administrator rights: the program
; directory must stay writable, since the run log, known_hosts, the backups
; and the profile live beside the programs. The uninstaller removes the
; programs and keeps the operator's data unless its removal is ticked.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.17 -DSTAGE=<release folder> -DOUTFILE=<setup.exe> klimora.nsi
; Silent: setup.exe /S (optionally /D=<folder> last); uninstall.exe /S.

Unicode true
; A 64-bit installer for 64-bit programs.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!define APP "Klimora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Klimora"
!define SHORTCUT "$SMPROGRAMS\Klimora 控制台.lnk"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Klimora"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Klimora"

!define MUI_ICON "${STAGE}/app.ico"
!define MUI_UNICON "${STAGE}/app.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\klimora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 Klimora 控制台"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Klimora"
  SetOutPath "$INSTDIR"
  File "${STAGE}/klimora.exe"
  File "${STAGE}/klimora-native.exe"
  File "${STAGE}/klimora-bulkadd.exe"
  File "${STAGE}/klimora-deliver.exe"
  File "${STAGE}/app.ico"
  File "${STAGE}/使用说明.txt"
  ; The data files are replaced whole: nothing of an older release stays.
  RMDir /r "$INSTDIR\webui"
  RMDir /r "$INSTDIR\templates"
  File /r "${STAGE}/webui"
  File /r "${STAGE}/templates"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\klimora.exe" "" "$INSTDIR\app.ico" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\app.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; What the release put there: always removed.
Section "-un.programs"
  Delete "$INSTDIR\klimora.exe"
  Delete "$INSTDIR\klimora-native.exe"
  Delete "$INSTDIR\klimora-bulkadd.exe"
  Delete "$INSTDIR\klimora-deliver.exe"
  Delete "$INSTDIR\app.ico"
  Delete "$INSTDIR\使用说明.txt"
  RMDir /r "$INSTDIR\webui"
  RMDir /r "$INSTDIR\templates"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The operator's data: kept unless ticked.
Section /o "un.同时删除备份、known_hosts、运行日志和记住的主机" un.data
  RMDir /r "$INSTDIR\backups"
  RMDir /r "$INSTDIR\_备份"
  Delete "$INSTDIR\known_hosts"
  Delete "$INSTDIR\运行日志.txt"
  Delete "$INSTDIR\_ch_tool_profile.json"
  FindFirst $0 $1 "$INSTDIR\_bak_native_*"
  loop:
    StrCmp $1 "" done
    RMDir /r "$INSTDIR\$1"
    FindNext $0 $1
    Goto loop
  done:
  FindClose $0
SectionEnd

Section "-un.last"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when nothing of the operator's is left in it.
  RMDir "$INSTDIR"
SectionEnd
