#pragma once
// The version magic every loadable module must carry to be accepted by this image.
#define UTS_RELEASE "3.10.0-zent"
#ifndef VERMAGIC_STRING
#define VERMAGIC_STRING UTS_RELEASE " SMP mod_unload modversions "
#endif
