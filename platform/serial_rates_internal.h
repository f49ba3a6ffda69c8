// The standard line speeds that plat_serial_configure accepts, shared by
// the serial backends.
#ifndef QV_PLATFORM_SERIAL_RATES_INTERNAL_H
#define QV_PLATFORM_SERIAL_RATES_INTERNAL_H

namespace qvserial {

inline constexpr int kStandardRates[] = {50,   75,   110,  134,   150,   200,   300,    600,    1200,   1800,
                                         2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

} // namespace qvserial

#endif
