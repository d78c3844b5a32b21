; Klimora's per-user installer (makensis, scripts/windows.sh). Installs into
; %LOCALAPPDATA%\Programs\Klimora without administrator rights: the program
; directory must stay writable, since the run log, known_hosts, the backups
; and the profile live beside the programs. The uninstaller removes the
; programs and keeps the operator's data unless its removal is ticked.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.17 -DSTAGE=<release folder> -DOUTFILE=<setup.exe> klimora.nsi
; Silent: setup.exe /S (optionally /D=<folder> last); uninstall.exe /S.
; Neither replaces nor removes a program that is running: both ask for it to
; be closed first, and a silent run ends with status 2 instead.
; The pictures (WIZARD, HEADER: BMP files made from app.ico by
; scripts/windows.sh) are passed with -DWIZARD=... -DHEADER=....
; It speaks Chinese or English, chosen by Windows' display language; Chinese
; when that is neither.

Unicode true
; A 64-bit installer for 64-bit programs.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define APP "Klimora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Klimora"
; One name in both languages: the instructions name it, and whichever
; language the uninstaller speaks, it removes this one.
!define SHORTCUT "$SMPROGRAMS\Klimora 控制台.lnk"
!define PUBLISHER "Klimora"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Klimora"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Klimora"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Klimora"

!define MUI_ICON "${STAGE}/app.ico"
!define MUI_UNICON "${STAGE}/app.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_BITMAP "${HEADER}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\klimora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "$(RUN_CONSOLE)"
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; The first is the one for a system whose language is neither.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString RUN_CONSOLE ${LANG_SIMPCHINESE} "启动 Klimora 控制台"
LangString RUN_CONSOLE ${LANG_ENGLISH} "Start the Klimora console"
LangString CLOSE_FIRST ${LANG_SIMPCHINESE} "Klimora 还在运行（$R1）。$\r$\n请先关掉 Klimora 的窗口（黑色的命令行窗口），再点「重试」。"
LangString CLOSE_FIRST ${LANG_ENGLISH} "Klimora is still running ($R1).$\r$\nClose Klimora's window (the black command-line window) first, then click Retry."
LangString LIST_SEPARATOR ${LANG_SIMPCHINESE} "、"
LangString LIST_SEPARATOR ${LANG_ENGLISH} ", "
LangString REMOVE_DATA ${LANG_SIMPCHINESE} "同时删除备份、known_hosts、运行日志、记住的主机和 BACnet 网关"
LangString REMOVE_DATA ${LANG_ENGLISH} "Also remove the backups, known_hosts, the run log, the remembered hosts and BACnet gateways"

; A running program cannot be replaced or removed: Windows holds its file.
; Each of the four is tried for writing; while one is held, the operator is
; asked to close it (Klimora's black window) and try again, or to stop.
!macro WAIT_FOR_CLOSED_PROGRAMS UN
Function ${UN}wait_for_closed_programs
  retry:
  StrCpy $R1 ""
  StrCpy $R0 "klimora.exe"
  Call ${UN}held_by_a_program
  StrCpy $R0 "klimora-native.exe"
  Call ${UN}held_by_a_program
  StrCpy $R0 "klimora-bulkadd.exe"
  Call ${UN}held_by_a_program
  StrCpy $R0 "klimora-deliver.exe"
  Call ${UN}held_by_a_program
  StrCmp $R1 "" free
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(CLOSE_FIRST)" /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Quit
  free:
FunctionEnd

; $R0: a program's file name; appended to $R1 when it is running.
Function ${UN}held_by_a_program
  IfFileExists "$INSTDIR\$R0" 0 done
  ClearErrors
  FileOpen $0 "$INSTDIR\$R0" a
  IfErrors held
  FileClose $0
  Goto done
  held:
  StrCmp $R1 "" 0 +3
  StrCpy $R1 "$R0"
  Goto done
  StrCpy $R1 "$R1$(LIST_SEPARATOR)$R0"
  done:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_CLOSED_PROGRAMS ""
!insertmacro WAIT_FOR_CLOSED_PROGRAMS "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.wait_for_closed_programs
FunctionEnd

; The folder is chosen (or given with /D) only now.
Function check_programs_closed
  Call wait_for_closed_programs
FunctionEnd

Section "Klimora"
  Call check_programs_closed
  SetOutPath "$INSTDIR"
  File "${STAGE}/klimora.exe"
  File "${STAGE}/klimora-native.exe"
  File "${STAGE}/klimora-bulkadd.exe"
  File "${STAGE}/klimora-deliver.exe"
  File "${STAGE}/app.ico"
  File "${STAGE}/使用说明.txt"
  File "${STAGE}/README-en.txt"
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
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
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
  Delete "$INSTDIR\README-en.txt"
  RMDir /r "$INSTDIR\webui"
  RMDir /r "$INSTDIR\templates"
  ; The write locks hold nothing of the operator's.
  RMDir /r "$INSTDIR\locks"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The operator's data: kept unless ticked.
Section /o "un.$(REMOVE_DATA)" un.data
  RMDir /r "$INSTDIR\backups"
  RMDir /r "$INSTDIR\_备份"
  Delete "$INSTDIR\known_hosts"
  Delete "$INSTDIR\运行日志.txt"
  Delete "$INSTDIR\_ch_tool_profile.json"
  Delete "$INSTDIR\bacnet_gateways.json"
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
