; Installer of the zanthe tray agent: zanthe.exe, kolu.dll, koluctl.exe,
; Setting.ini and the language files into Program Files\zanthe, a Start-menu
; shortcut and an uninstaller listed under Add/Remove Programs. /S installs
; and uninstalls silently.
;
; Built by installer/CMakeLists.txt, which passes every input:
;   makensis -DVERSION=1.0.2.8 -DAGENT=zanthe.exe -DLIBRARY=kolu.dll
;            -DCTL=koluctl.exe -DDIST=dist -DICON=antenna_blue.ico
;            -DOUTFILE=zanthe-setup.exe zanthe.nsi
; VERSION comes from zanthe/res/resource.h, the one place of the version.

!ifndef VERSION | AGENT | LIBRARY | CTL | DIST | ICON | OUTFILE
  !error "VERSION, AGENT, LIBRARY, CTL, DIST, ICON and OUTFILE must be defined"
!endif

; A 64-bit installer for a 64-bit product: it runs where the product runs,
; and its own file system and registry views are the native ones.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "zanthe"
!define PUBLISHER "Malvex"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AGENT_CLASS "Ridovade VI" ; the agent's main window class
!define CMD_EXIT 40003 ; the agent's Exit command

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright ${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Ends a running agent before its files are replaced or removed: its Exit
; command, then a wait until the program file can be written again (the
; agent waits 3 s after its windows are gone before it closes the library
; and ends). At most 20 s; after that the file operations report what they
; could not do.
!macro CLOSE_AGENT un
Function ${un}CloseAgent
  FindWindow $0 "${AGENT_CLASS}"
  IntCmp $0 0 done
  IfFileExists "$INSTDIR\zanthe.exe" 0 done
  DetailPrint "Closing the running ${PRODUCT}"
  SendMessage $0 ${WM_COMMAND} ${CMD_EXIT} 0 /TIMEOUT=5000
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $2 "$INSTDIR\zanthe.exe" a
    IfErrors 0 free
    IntOp $1 $1 + 1
    IntCmp $1 40 done
    Sleep 500
    Goto wait
  free:
    FileClose $2
  done:
FunctionEnd
!macroend
!insertmacro CLOSE_AGENT ""
!insertmacro CLOSE_AGENT "un."

Function .onInit
  SetRegView 64
  ; An update goes where the installed copy is.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  StrCmp $0 "" +2
    StrCpy $INSTDIR $0
FunctionEnd

Section "${PRODUCT}"
  SectionIn RO
  SetRegView 64
  Call CloseAgent

  SetOutPath "$INSTDIR"
  File "/oname=zanthe.exe" "${AGENT}"
  File "/oname=kolu.dll" "${LIBRARY}"
  File "/oname=koluctl.exe" "${CTL}"
  File "${DIST}/Setting.ini"
  SetOutPath "$INSTDIR\lang"
  File "${DIST}/lang/DeriRov_*.ini"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The program is installed for every user of the PC.
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\zanthe.exe" "" "$INSTDIR\zanthe.exe" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\zanthe.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetRegView 64
  Call un.CloseAgent

  Delete "$INSTDIR\zanthe.exe"
  Delete "$INSTDIR\kolu.dll"
  Delete "$INSTDIR\koluctl.exe"
  Delete "$INSTDIR\Setting.ini"
  Delete "$INSTDIR\lang\DeriRov_*.ini"
  RMDir "$INSTDIR\lang"
  Delete "$INSTDIR\uninstall.exe"
  ; Not recursive: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"
  ; Program files still in use (an agent that did not end) are not removed:
  ; a silent caller learns it from the exit code.
  IfFileExists "$INSTDIR\zanthe.exe" in_use
  IfFileExists "$INSTDIR\kolu.dll" in_use files_done
  in_use:
    DetailPrint "Files in use were not removed: end ${PRODUCT} and uninstall again."
    SetErrorLevel 1
  files_done:

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINST_KEY}"

  ; The agent's start-with-Windows value (the current user's): removed when
  ; the program it names is gone, which covers this copy however its path
  ; was spelt; a copy elsewhere keeps its entry. The agent's settings key
  ; (Software\Malvex\MalvexTV) stays, as the user's choices.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  StrCmp $0 "" run_done
  StrCpy $1 $0 1
  StrCmp $1 '"' 0 +3
    StrCpy $0 $0 "" 1
    StrCpy $0 $0 -1
  IfFileExists $0 run_done
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  run_done:
SectionEnd
