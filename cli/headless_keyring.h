#pragma once
// A durable keychain for machines without a desktop session: when no Secret Service
// answers on the session bus, ferrow runs itself again inside a private D-Bus session with
// gnome-keyring serving a keyring kept in the data folder (DATA/keyring/keyrings). The
// keyring file is encrypted with a passphrase, which is read from the file named by
// KAVRO_KEYRING_PASSPHRASE_FILE, else typed on the terminal, else the first line of
// standard input.

#include <QString>
#include <QStringList>

namespace kavro::cli {

// Whether a command touches the keychain (everything but help, version, get and info).
bool needsKeychain(const QStringList& args);
// Whether a Secret Service runs (or can be started) on the session bus; false without one.
bool secretServiceReachable();
// True inside the private session made by runWithHeadlessKeyring.
bool insideHeadlessKeyring();
// Where the durable keyring lives: DATA/keyring, DATA being ferrow's data folder.
QString headlessKeyringDir();
// Runs ferrow args inside the private session and returns its exit status (128 + the
// signal's number when a signal ended it). Meanwhile INT, TERM and HUP sent to this process
// are passed on to that ferrow, which also stops when this process dies (it watches
// kWrapperFd). Returns after saying on standard error why it could not start (no
// passphrase, a tool missing) with the status to end with, or kGoOnWithout when the data
// folder cannot hold the keyring.
constexpr int kGoOnWithout = -1;
constexpr int kWrapperFd = 6;
int runWithHeadlessKeyring(const QString& program, const QStringList& args);

}  // namespace kavro::cli
