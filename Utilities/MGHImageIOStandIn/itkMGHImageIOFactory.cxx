// placeholder until the MGH reader lands
namespace itk { void MGHImageIOFactoryRegister__Private() {} }
