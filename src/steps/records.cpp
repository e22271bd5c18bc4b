// The two image records and their release.
#include "image.h"

const char BURNER_FILE_NAME[] = "KELVAROS.B02";

ImageBuffer burner_image;
ImageBuffer fw_image;

namespace {

void release(ImageBuffer *image)
{
    if (!far_is_null(image->base))
        far_free(image->base);
    image->base = image->pos = FarPtr();
    image->length = 0;
}

}  // namespace

void free_images(void)
{
    release(&burner_image);
    release(&fw_image);
}

void images_start(void)
{
    burner_image = ImageBuffer();
    fw_image = ImageBuffer();
    for (size_t i = 0; i < sizeof burner_image.name - 1 && BURNER_FILE_NAME[i] != '\0'; ++i)
        burner_image.name[i] = BURNER_FILE_NAME[i];
}
