// The desktop's wish for less motion, as the environment states it (KOVRA_REDUCE_MOTION=1): views
// that animate show a still picture instead.
#pragma once

#include <QtGlobal>

namespace kovra::ui {

inline bool reduceMotion()
{
    return qEnvironmentVariable("KOVRA_REDUCE_MOTION") == QLatin1String("1");
}

} // namespace kovra::ui
