// SPDX-License-Identifier: MIT
// What the program reads from its environment before it does anything else:
// the service's origin and key, SSL_CERT_FILE, and the proxy variables.
#pragma once

#include "core/https_origin.h"

#include <QString>

#include <optional>

// Where the weather service is and the key it wants.
struct Service_Settings
{
    QString api_base; // "https://host[:port]", nothing after it
    QString key;      // 32 lowercase hexadecimal characters
};

// Reads WEATHER_API_BASE and MY_WEATHER_KEY. On a missing or malformed value
// returns nothing and puts one line naming the setting (never its value when
// it is the key) into *error.
std::optional<Service_Settings> settings_from_environment(QString *error);
bool is_valid_api_base(const QString &base);
bool is_valid_key(const QString &key);


// Start-up's quick look at SSL_CERT_FILE, when it is set: false, with *error
// filled, when it names a file that cannot be read or holds no PEM
// certificate. It reads the file whole and keeps the bytes for
// prepare_tls(), so the file is read once; parsing is left to that thread:
// the variable often names the whole system bundle.
bool check_ssl_cert_file(QString *error);

// Adds the certificates of the PEM file named by SSL_CERT_FILE, when it is set,
// to the trusted ones, keeping the system store; those the handshake's lookup
// finds in the system's hashed folder are left to it (docs/tls.md). Returns
// false and fills *error when the variable names a file without certificates.
bool trust_ssl_cert_file(QString *error);

// Loads OpenSSL and trusts SSL_CERT_FILE's certificates, as read by
// check_ssl_cert_file() when it ran, once per process, from whichever thread
// asks first; later callers wait until it is done.
void prepare_tls();

// Lets requests follow the proxy variables of the environment (https_proxy,
// no_proxy) as Qt reads them.
void use_system_proxy_settings();
