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

; Frees the program files before they are replaced or removed. A file that
; cannot be opened for writing is in use: zanthe.exe by the running agent,
; which is asked to exit (its Exit command; it ends about 3 s after its
; windows, once it has closed the library), kolu.dll also by a running
; koluctl. Waits at most 20 s; sets $R0 to "busy" when a file is still in
; use then, else to "".
!macro FREE_PROGRAM_FILES un
Function ${un}InUse ; $R1: file name -> $R2: 1 when in use
  StrCpy $R2 0
  IfFileExists "$INSTDIR\$R1" 0 done
  ClearErrors
  FileOpen $R3 "$INSTDIR\$R1" a
  IfErrors in_use
  FileClose $R3
  Goto done
  in_use:
    StrCpy $R2 1
  done:
FunctionEnd

Function ${un}AnyInUse ; -> $R2: 1 when one of the program files is in use
  StrCpy $R1 "zanthe.exe"
  Call ${un}InUse
  StrCmp $R2 1 done
  StrCpy $R1 "kolu.dll"
  Call ${un}InUse
  StrCmp $R2 1 done
  StrCpy $R1 "koluctl.exe"
  Call ${un}InUse
  done:
FunctionEnd

Function ${un}FreeProgramFiles
  StrCpy $R0 ""
  StrCpy $R1 "zanthe.exe"
  Call ${un}InUse
  StrCmp $R2 0 check
  FindWindow $R4 "${AGENT_CLASS}"
  IntCmp $R4 0 check
  DetailPrint "Closing the running ${PRODUCT}"
  SendMessage $R4 ${WM_COMMAND} ${CMD_EXIT} 0 /TIMEOUT=5000
  check:
  StrCpy $R5 0
  wait:
    Call ${un}AnyInUse
    StrCmp $R2 0 done
    IntOp $R5 $R5 + 1
    IntCmp $R5 40 busy
    Sleep 500
    Goto wait
  busy:
    StrCpy $R0 "busy"
  done:
FunctionEnd
!macroend
!insertmacro FREE_PROGRAM_FILES ""
!insertmacro FREE_PROGRAM_FILES "un."

!define IN_USE_TEXT "${PRODUCT} or koluctl is still running from $INSTDIR: end it and try again."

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
  ; Nothing is changed while a program file is in use.
  Call FreeProgramFiles
  StrCmp $R0 "busy" 0 +2
    Abort "${IN_USE_TEXT}"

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
  ; Nothing is removed while a program file is in use: the entry under
  ; Add/Remove Programs stays for another try.
  Call un.FreeProgramFiles
  StrCmp $R0 "busy" 0 +2
    Abort "${IN_USE_TEXT}"

  Delete "$INSTDIR\zanthe.exe"
  Delete "$INSTDIR\kolu.dll"
  Delete "$INSTDIR\koluctl.exe"
  Delete "$INSTDIR\Setting.ini"
  Delete "$INSTDIR\lang\DeriRov_*.ini"
  RMDir "$INSTDIR\lang"
  Delete "$INSTDIR\uninstall.exe"
  ; Not recursive: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"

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
