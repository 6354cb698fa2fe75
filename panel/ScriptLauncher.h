#pragma once
// The five script launchers behind the panel's script controls and the two
// script menu actions. Each joins the host application's folder with its
// script's path from iGlobal and hands the file to the host's JavaScript
// runner; a file the runner refuses gets the Korean "path not found" alert.
// They return once the script has run.

void RunScript1();  // "Info.idrc.jsxbin": button 0x197A02, menu action 0x197A06
void RunScript2();  // "Info.idrc2.jsxbin": button 0x197A03, menu action 0x197A07
void RunScript3();  // "Info.idrc3.jsx": check box 0x197A05 turned on
void RunScript4();  // "Info.idrc3-1.jsxbin": check box 0x197A05 turned off
void RunScript5();  // "Info.idrc4.jsxbin": button 0x197A06
