// The fixed places of the installation: configuration, log, program and data
// directories. Every path goes through RootPath, so QEM_ROOT moves them all.
#pragma once

#include <string>

// "/etc/orvex": qem.conf, the mirror state files, the command-channel files.
std::string GetConfigDir();

// "/var/log/qxupdate-qem.log": the log of the separate updater program.
std::string GetUpdateLogPath();

// "/var/log/qem": qem.log and the boot log.
std::string GetLogDir();

// "/usr/lib/Telvana/qem": the installation directory (program, updater).
std::string GetInstallDir();

// The same text as GetInstallDir; the default of the two directories below.
std::string GetInstallDirString();

// The data directory (ssl/, the mail template, the index page). Set once to
// GetInstallDirString on first use, exactly once even when threads race;
// later changes of QEM_ROOT do not move it.
std::string GetDataDir();

// The program directory (message file, catalogue, module versions). Set once
// like GetDataDir and always equal to it.
std::string GetProgramDir();
