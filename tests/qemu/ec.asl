/*
 * An ACPI embedded controller for the QEMU proof: QEMU has none, so this
 * SSDT gives the kernel one on ports 0x62/0x66 with GPE 0x10, and the
 * kernel binds its ACPI EC driver to it.
 */
DefinitionBlock ("", "SSDT", 2, "KELVRS", "ECPROOF", 1)
{
    Scope (\_SB)
    {
        Device (EC0)
        {
            Name (_HID, EisaId ("PNP0C09"))
            Name (_UID, One)
            Name (_GPE, 0x10)
            Name (_CRS, ResourceTemplate ()
            {
                IO (Decode16, 0x0062, 0x0062, 0x00, 0x01)
                IO (Decode16, 0x0066, 0x0066, 0x00, 0x01)
            })
            OperationRegion (ERAM, EmbeddedControl, 0x00, 0xFF)
            Field (ERAM, ByteAcc, NoLock, Preserve)
            {
                REG0, 8
            }
            Method (_REG, 2, NotSerialized)
            {
            }
        }
    }
}
