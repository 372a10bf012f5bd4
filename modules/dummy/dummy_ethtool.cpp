// What the device tells ethtool: its driver name and version, and that it
// timestamps in software only.
#include "modules/dummy/dummy.h"

namespace {

void copy_string(char *to, const char *from) {
    do {
        *to++ = *from;
    } while (*from++);
}

}  // namespace

extern "C" {

const ethtool_ops dummy_ethtool_ops = {
    .get_drvinfo = dummy_get_drvinfo,
    .get_ts_info = dummy_get_ts_info,
};

void dummy_get_drvinfo(net_device *dev, ethtool_drvinfo *info) {
    (void)dev;
    copy_string(info->driver, DRV_NAME);
    copy_string(info->version, DRV_VERSION);
}

int dummy_get_ts_info(net_device *dev, ethtool_ts_info *info) {
    (void)dev;
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

}  // extern "C"
