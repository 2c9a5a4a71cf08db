// Precompiled header of the test programs: the project's own (kovra_pch.h) and the headers most
// test unity groups parse, GoogleTest, JSON, QCoro's task and the Qt widget, image and network
// classes.
#pragma once

// The project's own header comes first, the test programs' additions after it.
// clang-format off
#include <kovra_pch.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QtGui/QImage>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWidgets/QWidget>
// clang-format on
